#pragma once
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dispatch {

struct ExitStatus {
    enum class Kind { exited, signalled };
    Kind kind = Kind::exited;
    int code = 0;    // when exited
    int signal = 0;  // when signalled

    bool succeeded() const { return kind == Kind::exited && code == 0; }
    // "exit code 3", "killed by signal 9"
    std::string description() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A child process started from an argument vector (never through a shell) with an explicit
// environment, with the default signal mask and default signal handlers, and no descriptors of
// ours beyond its three standard streams. It is watched for its exit and reaped.
class ChildProcess {
public:
    // Where a standard stream of the child goes.
    struct Stream {
        enum class Kind { inherit, null, descriptor };
        Kind kind = Kind::inherit;
        int descriptor = -1;
        static Stream inherit() { return {Kind::inherit, -1}; }
        static Stream null() { return {Kind::null, -1}; }
        static Stream to(int descriptor) { return {Kind::descriptor, descriptor}; }
    };

    struct Options {
        std::string executable;              // a path, or a name looked up in the PATH of `environment`
        std::vector<std::string> arguments;  // after the program's name
        std::vector<std::string> environment;  // "NAME=value": the child's whole environment
        std::string workingDirectory;        // empty: ours
        Stream standardInput = Stream::null();
        Stream standardOutput = Stream::inherit();
        Stream standardError = Stream::inherit();
    };

    // How long stop() waits after SIGTERM before it kills.
    static constexpr Duration stopGracePeriod = std::chrono::seconds(30);

    // Throws std::system_error when the program cannot be started.
    static ChildProcess start(Options options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // The child keeps running and is still reaped when it exits.
    ~ChildProcess();

    pid_t pid() const;
    bool isRunning() const;
    std::optional<ExitStatus> exitStatus() const;

    // Runs `handler` on `queue` when the child has exited (at once when it already has).
    void whenExited(const Queue& queue, std::function<void(ExitStatus)> handler) const;

    // Sends `signal` unless the child has exited. Returns whether it was sent.
    bool sendSignal(int signal) const;
    // Sends SIGTERM, and SIGKILL when the child is still running stopGracePeriod later on the
    // process's clock. Calling it again does not restart the wait.
    void stop() const;
    void kill() const;

private:
    struct State;
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace dispatch
