#pragma once
// The container engine as the app's own child process, for a library whose root is set in the
// settings (the default library's engine is a login service instead): started, watched, started
// again after an unexpected end (EngineEnds says when), stopped with SIGTERM and, 30 seconds later,
// SIGKILL, and an engine an earlier run of the app left running taken over. Every call and callback
// happens on the one queue given (the main queue in the app).
#include "app/containers/ContainerPaths.h"
#include "app/containers/EngineEnds.h"
#include "platform/dispatch/ChildProcess.h"
#include "platform/dispatch/ProcessSource.h"
#include "platform/dispatch/Queue.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisel {

class ContainerChild : public std::enable_shared_from_this<ContainerChild> {
public:
    enum class End { stopped, restarting, failing };
    // Starts the engine; throws std::system_error (or the log file's failure) when it can't.
    using Launcher = std::function<dispatch::ChildProcess()>;

    static std::shared_ptr<ContainerChild> make(ContainerPaths paths, dispatch::Queue queue = dispatch::main());

    // The engine program: BriselMachine beside this program.
    static std::filesystem::path engineProgram();
    // How the engine is started: its program with "--containers --service --root … --log …", the
    // library root setting passed on, BRISEL_ and KORVANE_ variables of ours, output to its log.
    Launcher launch;
    std::function<void(End)> onEnd;
    std::function<void()> onStart;
    std::function<void(const std::string&)> log;

    // Try Again: the counters start afresh; an engine that runs goes on running. Throws when the
    // engine can't be started.
    void start();
    // Takes over an engine process of an earlier run of the app.
    void adopt(pid_t pid);
    // Ends the engine (SIGTERM, SIGKILL 30 seconds later) and calls `done` once it has ended.
    void stop(std::function<void()> done);
    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // An ended engine waits for its restart (1, 5 or 30 seconds).
    bool isWaitingToRestart() const { return m_waiting; }

private:
    ContainerChild(ContainerPaths paths, dispatch::Queue queue);
    void spawn();
    void ended(std::optional<int> exitCode, std::optional<int> signal);
    void scheduleRestart(double delay);
    void write(const std::string& line) const;
    double now() const;

    ContainerPaths m_paths;
    dispatch::Queue m_queue;
    EngineEnds m_ends;
    std::shared_ptr<dispatch::ChildProcess> m_child;  // our own engine
    std::unique_ptr<dispatch::ProcessSource> m_adopted;  // an adopted engine's exit
    pid_t m_pid = 0;
    uint64_t m_startTime = 0;
    uint64_t m_generation = 0;  // a new watch or a stop makes older exits and restarts stale
    std::function<void()> m_stopped;
    bool m_waiting = false;
};

}  // namespace brisel
