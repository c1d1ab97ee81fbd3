#pragma once
// Crash reports of our own processes: handlers for the fatal signals (and std::terminate) that write
// "Brisel-<time>-<pid>.ips" with the signal, the fault address, the registers, the call stack and the
// process's memory map, using only calls that are safe in a signal handler, then let the process die
// of its signal. A later start turns the addresses into function names.
#include <filesystem>
#include <string>

namespace crashreports {

// Installs the handlers (once per process) and the alternate signal stack of the calling thread, so
// that a stack overflow is reported too. Reports go into `folder`, which is created here.
void install(const std::filesystem::path& folder);
// The alternate signal stack for another thread that should report its own stack overflow.
void prepareThread();

// A report's text with each stack frame's function, file and line added, read from the debugging
// information of the module the frame lies in. Frames whose module can't be read stay as they were.
std::string symbolicate(const std::string& report);
// The first frame of the crash (after the handlers' own) whose function has a name, or empty.
std::string crashingFunction(const std::string& symbolicatedReport);

}  // namespace crashreports
