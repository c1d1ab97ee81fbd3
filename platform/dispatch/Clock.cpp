#include "platform/dispatch/Clock.h"

#include "platform/dispatch/detail/Activity.h"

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
    RealClock() { std::thread([this] { run(); }).detach(); }

    Time uptime() const override { return Time(readClock(CLOCK_MONOTONIC)); }
    ContinuousTime continuous() const override { return ContinuousTime(readClock(CLOCK_BOOTTIME)); }

    TimerID schedule(Time deadline, Duration, std::function<void()> fire) override {
        // Leeway only allows lateness; this clock fires as close to the deadline as it can.
        std::lock_guard lock(m_mutex);
        TimerID id = m_nextID++;
        bool earliest = m_timers.empty() || deadline < m_timers.begin()->first.first;
        m_timers.emplace(std::pair(deadline, id), std::move(fire));
        m_deadlines.emplace(id, deadline);
        if (earliest) m_wake.notify_one();
        return id;
    }

    bool cancel(TimerID id) override {
        std::unique_lock lock(m_mutex);
        auto found = m_deadlines.find(id);
        if (found != m_deadlines.end()) {
            m_timers.erase(std::pair(found->second, id));
            m_deadlines.erase(found);
            return true;
        }
        if (m_firing == id && std::this_thread::get_id() != m_thread) {
            m_fired.wait(lock, [&] { return m_firing != id; });
        }
        return false;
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
        m_thread = std::this_thread::get_id();
        for (;;) {
            if (m_timers.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto first = m_timers.begin();
            Time deadline = first->first.first;
            if (uptime() < deadline) {
                m_wake.wait_until(lock, steadyTime(deadline));
                continue;
            }
            TimerID id = first->first.second;
            std::function<void()> fire = std::move(first->second);
            m_timers.erase(first);
            m_deadlines.erase(id);
            m_firing = id;
            lock.unlock();
            fire();
            fire = nullptr;
            lock.lock();
            m_firing = 0;
            m_fired.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_fired;
    std::map<std::pair<Time, TimerID>, std::function<void()>> m_timers;
    std::map<TimerID, Time> m_deadlines;
    TimerID m_nextID = 1;
    TimerID m_firing = 0;
    std::thread::id m_thread;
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
