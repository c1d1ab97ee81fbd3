// Runs brisel-vuzi on a pseudo-terminal of a chosen size with a private socket folder and HOME,
// feeds what the client writes to libvterm (which answers the program's queries, so it sees a
// real terminal), types keys and mouse sequences, and waits for screen conditions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "ScreenHarness.h"

class PtyHarness {
public:
	PtyHarness();
	~PtyHarness();
	PtyHarness(const PtyHarness &) = delete;
	PtyHarness &operator=(const PtyHarness &) = delete;

	// Starts the program with these arguments on a new terminal (after -S socket).
	void start(const std::vector<std::string> &args, int cols = 80, int rows = 24,
	    const std::string &term = "xterm-256color");
	// Runs a command-line client to completion; its output and exit status.
	struct Result {
		int status = -1;
		std::string out, err;
	};
	Result run(const std::vector<std::string> &args);
	// Starts another program (a whole argument vector) on a new terminal, as start does.
	void startProgram(const std::vector<std::string> &argv, int cols = 80, int rows = 24,
	    const std::string &term = "xterm-256color");

	void type(const std::string &bytes);
	void resize(int cols, int rows);
	// Pumps output until the condition holds or the deadline (seconds) passes.
	bool waitFor(const std::function<bool(const ComparedScreen &)> &condition,
	    double seconds = 10);
	bool waitForText(const std::string &text, double seconds = 10);
	// Waits for the client to exit; its wait status, or -1 on time-out.
	int waitExit(double seconds = 10);
	ComparedScreen screen() const { return m_terminal->snapshot(); }
	std::string row(int y) const;
	std::string screenText() const;
	std::string output() const { return m_output; }
	pid_t pid() const { return m_pid; }
	const std::string &dir() const { return m_dir; }
	const std::string &socket() const { return m_socket; }
	std::vector<std::string> environment(const std::string &term) const;

private:
	void pump(int timeoutMs);

	std::string m_dir, m_socket, m_output;
	int m_master = -1;
	pid_t m_pid = -1;
	int m_status = -1;
	ReferenceTerminal *m_terminal = nullptr;
};
