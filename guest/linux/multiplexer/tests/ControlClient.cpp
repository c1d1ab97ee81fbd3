#include "ControlClient.h"

#include <sys/wait.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

static std::vector<char *>
vectorOf(const std::vector<std::string> &strings)
{
	std::vector<char *> out;
	for (const auto &s : strings)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

ControlClient::ControlClient(const PtyHarness &h, const std::vector<std::string> &args)
{
	int in[2], out[2];
	std::vector<std::string> argv = { VUZI_BINARY, "-S", h.socket() };
	argv.insert(argv.end(), args.begin(), args.end());
	auto env = h.environment("xterm-256color");
	auto cargv = vectorOf(argv), cenv = vectorOf(env);

	if (pipe(in) != 0 || pipe(out) != 0)
		return;
	m_pid = fork();
	if (m_pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		close(in[0]);
		close(in[1]);
		close(out[0]);
		close(out[1]);
		setsid();
		if (chdir(h.dir().c_str()) != 0)
			_exit(127);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	m_in = in[1];
	m_out = out[0];
	signal(SIGPIPE, SIG_IGN);
}

ControlClient::~ControlClient()
{
	closeInput();
	if (m_out != -1)
		close(m_out);
	if (m_pid > 0) {
		kill(m_pid, SIGTERM);
		waitpid(m_pid, nullptr, 0);
	}
}

void
ControlClient::write(const std::string &bytes)
{
	size_t done = 0;
	while (m_in != -1 && done < bytes.size()) {
		ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
		if (n <= 0)
			break;
		done += (size_t)n;
	}
}

void
ControlClient::closeInput()
{
	if (m_in != -1)
		close(m_in);
	m_in = -1;
}

bool
ControlClient::readLine(std::string &line, double seconds)
{
	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds((long)(seconds * 1000));
	for (;;) {
		size_t eol = m_pending.find('\n');
		if (eol != std::string::npos) {
			line = m_pending.substr(0, eol);
			m_pending.erase(0, eol + 1);
			return true;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0 || m_out == -1)
			return false;
		struct pollfd pfd = { m_out, POLLIN, 0 };
		if (poll(&pfd, 1, (int)left) <= 0)
			continue;
		char buf[65536];
		ssize_t n = read(m_out, buf, sizeof buf);
		if (n <= 0)
			return false;
		m_pending.append(buf, (size_t)n);
	}
}

bool
ControlClient::readUntil(const std::function<bool(const std::string &)> &match,
    std::vector<std::string> &lines, double seconds)
{
	std::string line;
	while (readLine(line, seconds)) {
		lines.push_back(line);
		if (match(line))
			return true;
	}
	return false;
}

std::vector<std::string>
ControlClient::block(double seconds)
{
	std::vector<std::string> lines;
	bool begun = false;
	readUntil([&](const std::string &l) {
		if (l.rfind("%begin ", 0) == 0)
			begun = true;
		return begun && (l.rfind("%end ", 0) == 0 || l.rfind("%error ", 0) == 0);
	}, lines, seconds);
	while (!lines.empty() && lines.front().rfind("%begin ", 0) != 0)
		lines.erase(lines.begin());
	return lines;
}

int
ControlClient::waitExit(double seconds)
{
	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds((long)(seconds * 1000));
	while (std::chrono::steady_clock::now() < deadline) {
		int status;
		pid_t r = waitpid(m_pid, &status, WNOHANG);
		if (r == m_pid) {
			m_pid = -1;
			return status;
		}
		usleep(10000);
	}
	return -1;
}
