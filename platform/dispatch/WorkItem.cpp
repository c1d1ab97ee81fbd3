#include "platform/dispatch/WorkItem.h"

#include <mutex>

namespace dispatch {

struct WorkItem::State {
    std::mutex mutex;
    bool cancelled = false;
    std::function<void()> work;
};

WorkItem::WorkItem(std::function<void()> work) : m_state(std::make_shared<State>()) {
    m_state->work = std::move(work);
}

void WorkItem::perform() const {
    std::function<void()> work;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled) return;
        work = m_state->work;
    }
    if (work) work();
}

void WorkItem::cancel() const {
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
}

bool WorkItem::isCancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

}  // namespace dispatch
