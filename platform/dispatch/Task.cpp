#include "platform/dispatch/Task.h"

#include <algorithm>
#include <cstdio>

namespace dispatch {

const char* Cancelled::what() const noexcept { return "The operation was cancelled."; }

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace detail {

void TaskState::cancel() {
    std::function<void()> waker;
    std::vector<std::shared_ptr<TaskState>> children;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) return;
        m_cancelled = true;
        waker = std::move(m_waker);
        m_waker = nullptr;
        children = m_children;
    }
    if (waker) waker();
    for (auto& child : children) child->cancel();
}

bool TaskState::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool TaskState::setWaker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) return false;
    m_waker = std::move(waker);
    return true;
}

void TaskState::clearWaker() {
    std::function<void()> old;
    std::lock_guard lock(m_mutex);
    old.swap(m_waker);
}

void TaskState::attachChild(const std::shared_ptr<TaskState>& child) {
    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        cancelled = m_cancelled;
        if (!cancelled) m_children.push_back(child);
    }
    if (cancelled) child->cancel();
}

void TaskState::detachChild(const std::shared_ptr<TaskState>& child) {
    std::lock_guard lock(m_mutex);
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
}

void resumeOn(const Queue& queue, std::coroutine_handle<> handle) {
    queue.async([handle] { handle.resume(); });
}

void reportLostError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "dispatch: a task nobody awaited failed: %s\n", exception.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: a task nobody awaited failed\n");
    }
}

}  // namespace detail
}  // namespace dispatch
