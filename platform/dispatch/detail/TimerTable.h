#pragma once
#include "platform/dispatch/Clock.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace dispatch::detail {

// What the real and the virtual clock share: their timers in deadline order, the callbacks
// running now, and cancellation that waits for a running callback. Every call needs the clock's
// mutex held (the lock passed in, where one is).
class TimerTable {
public:
    using TimerID = Clock::TimerID;
    struct Due {
        TimerID id;
        Time deadline;
        std::function<void()> fire;
    };

    TimerID add(Time deadline, std::function<void()> fire);
    std::optional<Time> nextDeadline() const;
    size_t size() const { return m_timers.size(); }
    // The earliest timer, taken out, when its deadline is at or before `limit`.
    std::optional<Due> takeDue(Time limit);
    // The timer of `id`, taken out, when it is still waiting.
    std::optional<Due> take(TimerID id);
    // Runs a taken callback with the lock released; cancel() meanwhile waits for it to return.
    void fire(Due& due, std::unique_lock<std::mutex>& lock);
    // True when the timer was waiting and now never fires. Otherwise, when its callback runs on
    // another thread, waits for it to return (the callback may cancel itself without waiting).
    bool cancel(TimerID id, std::unique_lock<std::mutex>& lock);

private:
    std::map<std::pair<Time, TimerID>, std::function<void()>> m_timers;
    std::map<TimerID, Time> m_deadlines;
    std::map<TimerID, std::thread::id> m_firing;  // callbacks running now, and where
    std::condition_variable m_fired;
    TimerID m_nextID = 1;
};

}  // namespace dispatch::detail
