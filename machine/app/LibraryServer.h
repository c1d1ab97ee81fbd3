#pragma once
// The library tool server's end: when it is sent SIGINT, SIGTERM or SIGHUP it first ends the exec jobs
// it started in containers, then dies of that signal as it would have; a signal its parent set to be
// ignored stays ignored.
#include "platform/dispatch/SignalSource.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

// What ending the server needs of the container jobs it runs.
class ContainerJobsAccess {
public:
    struct Job {
        enum class Kind { exec, other };
        Kind kind = Kind::other;
        std::optional<std::string> execID;
    };
    virtual ~ContainerJobsAccess();
    virtual std::mutex& lock() = 0;
    // Under the lock: marks the jobs as shutting down and answers those that still run.
    virtual std::vector<Job> beginShutdown() = 0;
    // Under the lock: closes the jobs' connections.
    virtual void closeConnections(const std::vector<Job>& jobs) = 0;
    // Sends the signal (its name, "TERM") to the exec's processes, waiting up to `timeout`; may throw.
    virtual void killExec(const std::string& execID, const std::string& signalName,
                          std::chrono::milliseconds timeout) = 0;
};

// The jobs the server and its signal handlers end (none: nothing to end).
void setLibraryServerJobs(ContainerJobsAccess* jobs);

// SIGINT, SIGTERM and SIGHUP: each one whose disposition is the default action is set to be ignored
// and watched by a source on the user-initiated global queue. Keep the sources for the process's life.
std::vector<dispatch::SignalSource> watchLibraryServerSignals();
// Ends the jobs, restores the signal's default action and sends it again, so the process ends of it.
void handleLibraryServerSignal(int signal);
// Ends the running exec jobs (a failure to kill one is dropped) and closes every job's connections.
void endContainerJobs();

// The library server's role: watch its signals, run the server, end the jobs, answer its status.
int runLibraryServerRole(const std::vector<std::string>& arguments);

}  // namespace brisel
