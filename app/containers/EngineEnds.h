#pragma once
// What the app does when the container engine it runs as its own child ends: an engine asking to be
// started again (exit 75) comes back at once, a normal end stays ended, and other ends are counted:
// restarted after 1, 5 and then 30 seconds, until three fall within two minutes and Containers
// stays stopped until the user tries again. Times are seconds on a monotonic clock of the caller's.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace brisel {

class EngineEnds {
public:
    struct Decision {
        enum class Kind { silent, stopped, restart, failing };
        Kind kind = Kind::silent;
        double delay = 0;  // for restart
        bool operator==(const Decision&) const = default;
    };

    // The engine was started (a spawn) at `now`.
    void started(double now) { m_started = now; }
    // A stop was asked for: ends are silent until the next start or adoption.
    void stopping() { m_stopping = true; }
    // Try Again: the counters start afresh.
    void reset();

    // An end: its exit code, or none (a signal, or an adopted engine whose status can't be known).
    Decision ended(std::optional<int> exitCode, double now);
    int64_t failuresInARow() const { return m_failuresInARow; }

    // "exit 3", "signal 9" or "a Brisel before started it".
    static std::string reason(std::optional<int> exitCode, std::optional<int> signal);

private:
    std::deque<double> m_ends;
    int64_t m_failuresInARow = 0;
    double m_started = -1e300;  // the distant past
    bool m_stopping = false;
};

// A process's start time from the kernel's record (/proc/<pid>/stat, in clock ticks since boot), so
// that a pid used again by another process is never taken for the engine. None when there is no
// such process.
std::optional<uint64_t> processStartTime(pid_t pid);

}  // namespace brisel
