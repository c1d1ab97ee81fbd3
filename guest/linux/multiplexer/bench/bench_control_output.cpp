// A pane catting a large file, received by a control client as %output lines, beside the
// ceiling: reading the same bytes straight from a bare pseudo-terminal running cat.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t SIZE = 256u << 20;

/* Text without line feeds (a terminal turns LF into CR LF, which would change the count),
 * with colours and CRs, as build output is. */
const std::string &
dataFile()
{
	static std::string path;
	if (!path.empty())
		return path;
	char dir[] = "/tmp/vuzi-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		abort();
	path = std::string(dir) + "/data";
	/* A quarter of a gigabyte: gone when the program ends. */
	static std::string folder = dir;
	atexit([] {
		unlink(path.c_str());
		rmdir(folder.c_str());
	});
	std::string one;
	for (int i = 0; i < 200; i++)
		one += "\033[32mok\033[0m line " + std::to_string(i) +
		    ": the quick brown fox jumps over the lazy dog \033[1;34m[build]\033[0m\r";
	FILE *f = fopen(path.c_str(), "wb");
	size_t written = 0;
	while (written < SIZE) {
		size_t n = std::min(one.size(), SIZE - written);
		fwrite(one.data(), 1, n, f);
		written += n;
	}
	fclose(f);
	return path;
}

/* Bytes of pane data in one %output line, with its escapes undone. */
size_t
outputBytes(const char *line, size_t len)
{
	static const char prefix[] = "%output %";
	if (len < sizeof prefix - 1 || memcmp(line, prefix, sizeof prefix - 1) != 0)
		return 0;
	const char *p = (const char *)memchr(line + sizeof prefix - 1, ' ', len - (sizeof prefix - 1));
	if (p == nullptr)
		return 0;
	p++;
	size_t n = 0;
	const char *end = line + len;
	while (p < end) {
		if (*p == '\\') {
			p += 4;
		} else
			p++;
		n++;
	}
	return n;
}

void
ControlOutput(benchmark::State &state)
{
	const std::string &file = dataFile();
	for (auto _ : state) {
		char dir[] = "/tmp/vuzi-bench-sock-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			abort();
		std::string sock = std::string(dir) + "/s";
		std::string command = "read x; cat " + file + "; read x";
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			abort();
		pid_t pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 2);
			close(in[1]);
			close(out[0]);
			setsid();
			setenv("HOME", dir, 1);
			execl(VUZI_BINARY, VUZI_BINARY, "-S", sock.c_str(), "-f", "/dev/null", "-C",
			    "new-session", "-x", "200", "-y", "50", command.c_str(), (char *)nullptr);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);

		std::string buffer;
		size_t received = 0;
		bool started = false;
		auto start = std::chrono::steady_clock::now();
		char chunk[1 << 16];
		while (received < SIZE) {
			ssize_t n = read(out[0], chunk, sizeof chunk);
			if (n <= 0)
				break;
			buffer.append(chunk, (size_t)n);
			size_t from = 0, eol;
			while ((eol = buffer.find('\n', from)) != std::string::npos) {
				const char *line = buffer.data() + from;
				size_t len = eol - from;
				if (!started && len >= 4 && memcmp(line, "%end", 4) == 0) {
					/* The session is up: let the pane's cat go. */
					started = true;
					start = std::chrono::steady_clock::now();
					const char go[] = "send-keys Enter\n";
					if (write(in[1], go, sizeof go - 1) < 0)
						abort();
				} else if (started)
					received += outputBytes(line, len);
				from = eol + 1;
			}
			buffer.erase(0, from);
		}
		auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
		state.SetIterationTime(elapsed.count());
		if (received < SIZE)
			state.SkipWithError("control client ended early");

		const char quit[] = "kill-server\n";
		if (write(in[1], quit, sizeof quit - 1) < 0) {
		}
		close(in[1]);
		while (read(out[0], chunk, sizeof chunk) > 0)
			;
		close(out[0]);
		waitpid(pid, nullptr, 0);
		unlink(sock.c_str());
		rmdir(dir);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * SIZE));
}
BENCHMARK(ControlOutput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void
BarePty(benchmark::State &state)
{
	const std::string &file = dataFile();
	for (auto _ : state) {
		int master;
		auto start = std::chrono::steady_clock::now();
		pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
		if (pid == 0) {
			execl("/bin/cat", "cat", file.c_str(), (char *)nullptr);
			_exit(127);
		}
		size_t received = 0;
		char chunk[1 << 16];
		while (received < SIZE) {
			ssize_t n = read(master, chunk, sizeof chunk);
			if (n <= 0)
				break;
			received += (size_t)n;
		}
		auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
		state.SetIterationTime(elapsed.count());
		close(master);
		waitpid(pid, nullptr, 0);
		if (received < SIZE)
			state.SkipWithError("pty ended early");
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * SIZE));
}
BENCHMARK(BarePty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
