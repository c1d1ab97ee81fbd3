#include "platform/dispatch/Semaphore.h"

#include "platform/dispatch/detail/Activity.h"

#include <condition_variable>
#include <mutex>

namespace dispatch {

struct Semaphore::State {
    std::mutex mutex;
    std::condition_variable available;
    long value = 0;
    long waiters = 0;
};

Semaphore::Semaphore(long value) : m_state(std::make_shared<State>()) { m_state->value = value; }

bool Semaphore::signal() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->value;
    if (m_state->waiters == 0) return false;
    m_state->available.notify_one();
    return true;
}

void Semaphore::wait() const { (void)wait(distantFuture); }

WaitResult Semaphore::wait(Time deadline) const {
    auto clock = currentClock();
    detail::BlockedScope blocked;
    std::unique_lock lock(m_state->mutex);
    ++m_state->waiters;
    bool taken = clock->waitUntil(lock, m_state->available, deadline, [&] { return m_state->value > 0; });
    --m_state->waiters;
    if (!taken) return WaitResult::timedOut;
    --m_state->value;
    return WaitResult::success;
}

WaitResult Semaphore::wait(Duration timeout) const { return wait(now() + timeout); }

}  // namespace dispatch
