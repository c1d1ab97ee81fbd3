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
    TimerID id = m_nextID++;
    m_timers.emplace(std::pair(deadline, id), std::move(fire));
    m_deadlines.emplace(id, deadline);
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
            auto found = m_deadlines.find(id);
            if (found == m_deadlines.end()) return;
            auto entry = m_timers.extract(std::pair(found->second, id));
            m_deadlines.erase(found);
            this->fire(id, entry.mapped(), lock);
        });
    }
    return id;
}

bool VirtualClock::cancel(TimerID id) {
    std::unique_lock lock(m_mutex);
    auto found = m_deadlines.find(id);
    if (found != m_deadlines.end()) {
        m_timers.erase(std::pair(found->second, id));
        m_deadlines.erase(found);
        return true;
    }
    auto firing = m_firing.find(id);
    if (firing != m_firing.end() && firing->second != std::this_thread::get_id()) {
        m_callbackDone.wait(lock, [&] { return !m_firing.contains(id); });
    }
    return false;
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
    if (m_timers.empty() || m_timers.begin()->first.first > limit) return false;
    auto entry = m_timers.extract(m_timers.begin());
    TimerID id = entry.key().second;
    m_deadlines.erase(id);
    if (entry.key().first > m_now) m_now = entry.key().first;
    fire(id, entry.mapped(), lock);
    return true;
}

void VirtualClock::fire(TimerID id, std::function<void()>& callback, std::unique_lock<std::mutex>& lock) {
    m_firing.emplace(id, std::this_thread::get_id());
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
    m_firing.erase(id);
    m_callbackDone.notify_all();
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
    if (m_timers.empty()) return std::nullopt;
    return m_timers.begin()->first.first;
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
