#include "PtyHarness.h"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

PtyHarness::PtyHarness()
{
	char tmpl[] = "/tmp/vuzi-harness-XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		abort();
	m_dir = tmpl;
	m_socket = m_dir + "/socket";
}

PtyHarness::~PtyHarness()
{
	// Stop the server this harness started (by its socket), then the client.
	Result r = run({ "kill-server" });
	(void)r;
	if (m_pid > 0 && m_status == -1) {
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
	if (m_master != -1)
		close(m_master);
	delete m_terminal;
	// The folder is HOME for the shells in the panes: one that the killed server left behind
	// may still be writing its history there while it exits, so try again for a moment.
	for (int i = 0; i < 100; i++) {
		std::error_code ec;
		std::filesystem::remove_all(m_dir, ec);
		if (!ec)
			break;
		usleep(20000);
	}
}

std::vector<std::string>
PtyHarness::environment(const std::string &term) const
{
	return { "HOME=" + m_dir, "TERM=" + term, "PATH=/usr/local/bin:/usr/bin:/bin",
		"SHELL=/bin/bash", "LANG=C.UTF-8", "PS1=$ ", "VUZI_TEST=1" };
}

static std::vector<char *>
vectorOf(const std::vector<std::string> &strings)
{
	std::vector<char *> out;
	for (const auto &s : strings)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

void
PtyHarness::start(const std::vector<std::string> &args, int cols, int rows, const std::string &term)
{
	std::vector<std::string> argv = { VUZI_BINARY, "-S", m_socket };
	argv.insert(argv.end(), args.begin(), args.end());
	startProgram(argv, cols, rows, term);
}

void
PtyHarness::startProgram(const std::vector<std::string> &argv, int cols, int rows,
    const std::string &term)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)cols;
	ws.ws_row = (unsigned short)rows;
	auto env = environment(term);
	auto cargv = vectorOf(argv), cenv = vectorOf(env);

	if (m_pid > 0 && m_status == -1) {
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
	if (m_master != -1)
		close(m_master);
	m_output.clear();
	delete m_terminal;
	m_terminal = new ReferenceTerminal(cols, rows);
	m_pid = forkpty(&m_master, nullptr, nullptr, &ws);
	if (m_pid == 0) {
		if (chdir(m_dir.c_str()) != 0)
			_exit(127);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
	m_status = -1;
}

PtyHarness::Result
PtyHarness::run(const std::vector<std::string> &args)
{
	Result result;
	int outPipe[2], errPipe[2];
	std::vector<std::string> argv = { VUZI_BINARY, "-S", m_socket };
	argv.insert(argv.end(), args.begin(), args.end());
	auto env = environment("xterm-256color");
	auto cargv = vectorOf(argv), cenv = vectorOf(env);

	if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
		return result;
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(outPipe[1], 1);
		dup2(errPipe[1], 2);
		/* Only 1 and 2 may hold the pipes: a server started from here must not keep them. */
		close(outPipe[0]);
		close(errPipe[0]);
		close(outPipe[1]);
		close(errPipe[1]);
		setsid();
		if (chdir(m_dir.c_str()) != 0)
			_exit(127);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	close(outPipe[1]);
	close(errPipe[1]);
	struct pollfd pfd[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
	int open = 2;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (open > 0 && std::chrono::steady_clock::now() < deadline) {
		if (poll(pfd, 2, 100) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (pfd[i].fd == -1 || !(pfd[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(pfd[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(pfd[i].fd);
				pfd[i].fd = -1;
				open--;
				continue;
			}
			(i == 0 ? result.out : result.err).append(buf, (size_t)n);
		}
	}
	for (auto &p : pfd) {
		if (p.fd != -1)
			close(p.fd);
	}
	int status;
	if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	return result;
}

void
PtyHarness::pump(int timeoutMs)
{
	struct pollfd pfd = { m_master, POLLIN, 0 };
	char buf[65536];

	if (m_master == -1)
		return;
	if (poll(&pfd, 1, timeoutMs) <= 0)
		return;
	for (;;) {
		ssize_t n = read(m_master, buf, sizeof buf);
		if (n <= 0)
			break;
		std::string bytes(buf, (size_t)n);
		m_output += bytes;
		m_terminal->feed(bytes);
	}
	std::string replies = m_terminal->takeReplies();
	if (!replies.empty())
		type(replies);
}

void
PtyHarness::type(const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
		if (n < 0) {
			if (errno == EAGAIN || errno == EINTR) {
				pump(10);
				continue;
			}
			return;
		}
		done += (size_t)n;
	}
}

void
PtyHarness::resize(int cols, int rows)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)cols;
	ws.ws_row = (unsigned short)rows;
	m_terminal->resize(cols, rows);
	ioctl(m_master, TIOCSWINSZ, &ws);
}

bool
PtyHarness::waitFor(const std::function<bool(const ComparedScreen &)> &condition, double seconds)
{
	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds((long)(seconds * 1000));
	for (;;) {
		pump(20);
		if (condition(m_terminal->snapshot()))
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			return false;
	}
}

std::string
PtyHarness::row(int y) const
{
	auto s = m_terminal->snapshot();
	std::u32string line;
	if (y < 0 || y >= s.rows)
		return "";
	for (const auto &cell : s.cells[(size_t)y])
		line += cell.text;
	return utf8Of(line);
}

std::string
PtyHarness::screenText() const
{
	auto s = m_terminal->snapshot();
	std::string out;
	for (int y = 0; y < s.rows; y++)
		out += row(y) + "\n";
	return out;
}

bool
PtyHarness::waitForText(const std::string &text, double seconds)
{
	return waitFor([&](const ComparedScreen &) { return screenText().find(text) != std::string::npos; },
	    seconds);
}

int
PtyHarness::waitExit(double seconds)
{
	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds((long)(seconds * 1000));
	while (m_status == -1) {
		pump(20);
		int status;
		if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
			m_status = status;
			pump(0);
			break;
		}
		if (std::chrono::steady_clock::now() > deadline)
			return -1;
	}
	return m_status;
}
