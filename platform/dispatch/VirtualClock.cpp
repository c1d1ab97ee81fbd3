#include "platform/dispatch/VirtualClock.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/detail/Activity.h"

#include <cstdio>

namespace dispatch {

namespace detail {
bool mainLoopRunsElsewhere();
}

VirtualClock::VirtualClock(Time start) : m_now(start) {}
VirtualClock::~VirtualClock() = default;

Time VirtualClock::uptime() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

ContinuousTime VirtualClock::continuous() const {
    std::lock_guard lock(m_mutex);
    return ContinuousTime(m_now.time_since_epoch() + m_slept);
}

Clock::TimerID VirtualClock::schedule(Time deadline, Duration, std::function<void()> fire) {
    std::unique_lock lock(m_mutex);
    TimerID id = m_timers.add(deadline, std::move(fire));
    bool due = deadline <= m_now;
    lock.unlock();
    if (due) {
        // Already due: fire it from a worker rather than inside the caller, who may hold locks.
        std::weak_ptr<VirtualClock> weak = weak_from_this();
        bool owned = !weak.expired();
        global().async([this, weak, owned, id] {
            std::shared_ptr<VirtualClock> keep = weak.lock();
            if (owned && !keep) return;
            std::unique_lock lock(m_mutex);
            if (auto taken = m_timers.take(id)) m_timers.fire(*taken, lock);
        });
    }
    return id;
}

bool VirtualClock::cancel(TimerID id) {
    std::unique_lock lock(m_mutex);
    return m_timers.cancel(id, lock);
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, Time deadline,
                             const std::function<bool()>& ready) {
    if (ready()) return true;
    if (deadline == distantFuture) {
        condition.wait(lock, ready);
        return true;
    }
    if (deadline <= uptime()) return false;
    auto fired = std::make_shared<bool>(false);
    std::mutex* mutex = lock.mutex();
    TimerID id = schedule(deadline, Duration::zero(), [mutex, &condition, fired] {
        std::lock_guard guard(*mutex);
        *fired = true;
        condition.notify_all();
    });
    condition.wait(lock, [&] { return *fired || ready(); });
    // The timer's callback takes the caller's mutex: let go of it while making sure it is done.
    lock.unlock();
    cancel(id);
    lock.lock();
    return ready();
}

bool VirtualClock::fireNext(Time limit) {
    std::unique_lock lock(m_mutex);
    auto due = m_timers.takeDue(limit);
    if (!due) return false;
    if (due->deadline > m_now) m_now = due->deadline;
    m_timers.fire(*due, lock);
    return true;
}

void VirtualClock::advance(Duration by) { advanceTo(uptime() + by); }

void VirtualClock::advanceTo(Time time) {
    std::lock_guard advancing(m_advancing);
    settle();
    while (fireNext(time)) settle();
    {
        std::lock_guard lock(m_mutex);
        if (time > m_now) m_now = time;
    }
    settle();
}

void VirtualClock::sleepSystem(Duration duration) {
    std::lock_guard lock(m_mutex);
    m_slept += duration;
}

std::optional<Time> VirtualClock::nextDeadline() const {
    std::lock_guard lock(m_mutex);
    return m_timers.nextDeadline();
}

size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

void settle() {
    using namespace std::chrono;
    const auto started = steady_clock::now();
    const bool drainsMain = isMainThread() && !detail::mainLoopRunsElsewhere();
    // Idle twice in a row, a moment apart: a thread just woken from a wait may not count as busy
    // again yet.
    int quiet = 0;
    for (;;) {
        bool ran = drainsMain && drainMain();
        long busy = detail::Activity::outstanding.load() - detail::Activity::blocked.load() -
                    detail::Activity::workDepth;
        quiet = !ran && busy <= 0 ? quiet + 1 : 0;
        if (quiet == 2) return;
        if (steady_clock::now() - started > seconds(20)) {
            std::fprintf(stderr, "dispatch: work still busy after 20 seconds of settling; going on\n");
            return;
        }
        std::this_thread::sleep_for(microseconds(quiet > 0 ? 50 : 10));
    }
}

}  // namespace dispatch
