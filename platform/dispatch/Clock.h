#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace dispatch {

using Duration = std::chrono::nanoseconds;

// Tags for the two time lines the clock keeps. Uptime stops while the machine sleeps and is what
// timers, asyncAfter, waits and task sleeps run on; continuous time keeps counting through sleep.
struct Uptime {};
struct Continuous {};
using Time = std::chrono::time_point<Uptime, Duration>;
using ContinuousTime = std::chrono::time_point<Continuous, Duration>;

// A deadline that never comes: waits with it wait for ever.
inline constexpr Time distantFuture = Time::max();

// The source of time for everything in this library. The process uses the real clock; tests install
// a VirtualClock so that timing rules run in virtual time.
class Clock {
public:
    using TimerID = uint64_t;

    virtual ~Clock();

    virtual Time uptime() const = 0;
    virtual ContinuousTime continuous() const = 0;

    // Calls `fire` once, on a thread of the clock's, at a time in [deadline, deadline + leeway].
    virtual TimerID schedule(Time deadline, Duration leeway, std::function<void()> fire) = 0;

    // After cancel returns, the callback of `id` neither starts nor is still running, unless cancel
    // is called from that callback itself. Returns true when the timer had not fired yet.
    virtual bool cancel(TimerID id) = 0;

    // Waits on `condition` (whose mutex `lock` holds) until `ready()` is true or `deadline` has
    // passed on this clock. Returns `ready()`.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Time deadline,
                           const std::function<bool()>& ready) = 0;
};

// The process's clock (the real one unless a test installed another).
std::shared_ptr<Clock> currentClock();
std::shared_ptr<Clock> realClock();
void setClock(std::shared_ptr<Clock> clock);

Time now();
ContinuousTime continuousNow();

// Installs a clock for the life of the object and puts the previous one back afterwards.
class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> m_previous;
};

}  // namespace dispatch
