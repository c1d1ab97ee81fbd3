#include "platform/dispatch/Group.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/detail/Activity.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dispatch {

struct Group::State {
    std::mutex mutex;
    std::condition_variable empty;
    long count = 0;
    std::vector<std::pair<Queue, std::function<void()>>> notifications;
};

Group::Group() : m_state(std::make_shared<State>()) {}

void Group::enter() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave() const {
    std::vector<std::pair<Queue, std::function<void()>>> notifications;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count == 0) throw std::logic_error("a dispatch group was left more often than entered");
        if (--m_state->count > 0) return;
        notifications.swap(m_state->notifications);
        m_state->empty.notify_all();
    }
    for (auto& [queue, work] : notifications) queue.async(std::move(work));
}

void Group::wait() const { (void)wait(distantFuture); }

WaitResult Group::wait(Time deadline) const {
    auto clock = currentClock();
    detail::BlockedScope blocked;
    std::unique_lock lock(m_state->mutex);
    bool empty = clock->waitUntil(lock, m_state->empty, deadline, [&] { return m_state->count == 0; });
    return empty ? WaitResult::success : WaitResult::timedOut;
}

WaitResult Group::wait(Duration timeout) const { return wait(now() + timeout); }

void Group::notify(const Queue& queue, std::function<void()> work) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count > 0) {
            m_state->notifications.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

}  // namespace dispatch
