// A control-mode client of brisel-vuzi on pipes, against a PtyHarness's private socket: writes
// command lines and reads every line the server sends back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "PtyHarness.h"

class ControlClient {
public:
	ControlClient(const PtyHarness &h, const std::vector<std::string> &args);
	~ControlClient();
	ControlClient(const ControlClient &) = delete;
	ControlClient &operator=(const ControlClient &) = delete;

	void send(const std::string &line) { write(line + "\n"); }
	void write(const std::string &bytes);
	void closeInput();
	// The next line (without its LF), or false at the deadline or end of file.
	bool readLine(std::string &line, double seconds = 10);
	// Lines up to and including the first that matches; false when none came in time.
	bool readUntil(const std::function<bool(const std::string &)> &match,
	    std::vector<std::string> &lines, double seconds = 10);
	// The lines of the next command block: %begin, its output, %end or %error.
	std::vector<std::string> block(double seconds = 10);
	int waitExit(double seconds = 10);

private:
	int m_in = -1, m_out = -1;
	pid_t m_pid = -1;
	std::string m_pending;
};
