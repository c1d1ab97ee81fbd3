#pragma once
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/detail/TimerTable.h"

#include <map>
#include <optional>
#include <thread>

namespace dispatch {

// A clock that moves only when told to. advance() fires the timers that fall due in deadline
// order, setting the time to each deadline first, and lets the dispatch work they start settle
// (see settle()) before it looks for the next one, so that a chain of timers, asyncAfter blocks and
// task sleeps runs exactly as it would in real time, only at once. Make it with std::make_shared
// and install it with ScopedClock.
class VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(Time start = Time(std::chrono::hours(1)));
    ~VirtualClock() override;

    Time uptime() const override;
    ContinuousTime continuous() const override;
    TimerID schedule(Time deadline, Duration leeway, std::function<void()> fire) override;
    bool cancel(TimerID id) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Time deadline,
                   const std::function<bool()>& ready) override;

    void advance(Duration by);
    void advanceTo(Time time);
    // The machine sleeps for `duration`: continuous time moves on, uptime does not.
    void sleepSystem(Duration duration);

    std::optional<Time> nextDeadline() const;
    size_t pendingTimers() const;

private:
    bool fireNext(Time limit);

    std::mutex m_advancing;  // one advance at a time
    mutable std::mutex m_mutex;
    Time m_now;
    Duration m_slept{0};
    detail::TimerTable m_timers;
};

// Waits until no dispatch work is queued or running (threads blocked in a group, semaphore or
// sync wait do not count), running the main queue's work on the calling thread when it is the
// process's main thread and no main loop runs elsewhere. Gives up with a message on standard error
// after 20 seconds of real time.
void settle();

}  // namespace dispatch
