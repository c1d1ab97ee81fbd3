#include "platform/dispatch/Clock.h"

#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/TimerTable.h"

#include <map>
#include <thread>

#include <time.h>

namespace dispatch {

Clock::~Clock() = default;

namespace {

Duration readClock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Time on CLOCK_MONOTONIC, which is also what std::chrono::steady_clock reads here.
std::chrono::steady_clock::time_point steadyTime(Time time) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(time.time_since_epoch()));
}

class RealClock final : public Clock {
public:
    RealClock() { detail::startDetachedThread([this] { run(); }); }

    Time uptime() const override { return Time(readClock(CLOCK_MONOTONIC)); }
    ContinuousTime continuous() const override { return ContinuousTime(readClock(CLOCK_BOOTTIME)); }

    TimerID schedule(Time deadline, Duration, std::function<void()> fire) override {
        // Leeway only allows lateness; this clock fires as close to the deadline as it can.
        std::lock_guard lock(m_mutex);
        std::optional<Time> next = m_timers.nextDeadline();
        TimerID id = m_timers.add(deadline, std::move(fire));
        if (!next || deadline < *next) m_wake.notify_one();
        return id;
    }

    bool cancel(TimerID id) override {
        std::unique_lock lock(m_mutex);
        return m_timers.cancel(id, lock);
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Time deadline,
                   const std::function<bool()>& ready) override {
        if (deadline == distantFuture) {
            condition.wait(lock, ready);
            return true;
        }
        return condition.wait_until(lock, steadyTime(deadline), ready);
    }

private:
    void run() {
        detail::blockAsynchronousSignals();
        std::unique_lock lock(m_mutex);
        for (;;) {
            std::optional<Time> deadline = m_timers.nextDeadline();
            if (!deadline) {
                m_wake.wait(lock);
                continue;
            }
            if (uptime() < *deadline) {
                m_wake.wait_until(lock, steadyTime(*deadline));
                continue;
            }
            if (auto due = m_timers.takeDue(*deadline)) m_timers.fire(*due, lock);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    detail::TimerTable m_timers;
};

std::mutex clockMutex;

std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock>* clock = new std::shared_ptr<Clock>(realClock());
    return *clock;
}

}  // namespace

std::shared_ptr<Clock> realClock() {
    // Never destroyed: its thread may still run while the process exits.
    static std::shared_ptr<Clock>* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *clock;
}

std::shared_ptr<Clock> currentClock() {
    std::lock_guard lock(clockMutex);
    return installedClock();
}

void setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clockMutex);
    installedClock() = clock ? std::move(clock) : realClock();
}

Time now() { return currentClock()->uptime(); }
ContinuousTime continuousNow() { return currentClock()->continuous(); }

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : m_previous(currentClock()) { setClock(std::move(clock)); }
ScopedClock::~ScopedClock() { setClock(std::move(m_previous)); }

}  // namespace dispatch
