#include "hypervisor/virtio/TaskQueue.h"

#include <pthread.h>

#include <algorithm>
#include <map>

namespace korvane {

TaskQueue::TaskQueue(std::string label) : m_label(std::move(label)) {
    m_thread = std::thread([state = m_state] { run(state); });
    // Thread names are at most 15 bytes.
    pthread_setname_np(m_thread.native_handle(), m_label.substr(0, 15).c_str());
}

TaskQueue::~TaskQueue() {
    {
        std::lock_guard guard(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (isCurrent())
        m_thread.detach();
    else
        m_thread.join();
}

void TaskQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(m_state->mutex);
        m_state->items.push_back(std::move(work));
        ++m_state->submitted;
    }
    m_state->wake.notify_one();
}

void TaskQueue::sync(const std::function<void()>& work) {
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    async([&] {
        work();
        std::lock_guard guard(doneMutex);
        done = true;
        doneCondition.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCondition.wait(lock, [&] { return done; });
}

bool TaskQueue::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_state->mutex);
    uint64_t target = m_state->submitted;
    return m_state->done.wait_until(lock, deadline, [&] { return m_state->finished >= target; });
}

void TaskQueue::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->items.empty(); });
        if (state->items.empty()) return;
        auto work = std::move(state->items.front());
        state->items.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        ++state->finished;
        state->done.notify_all();
    }
}

Scheduler::~Scheduler() = default;

namespace {

class SystemScheduler final : public Scheduler {
public:
    SystemScheduler() : m_thread([this] { run(); }) { pthread_setname_np(m_thread.native_handle(), "korvane timers"); }
    ~SystemScheduler() override {
        {
            std::lock_guard guard(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> work) override {
        {
            std::lock_guard guard(m_mutex);
            m_items.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        m_wake.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_items.empty()) {
                m_wake.wait(lock);
                continue;
            }
            auto due = m_items.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            auto work = std::move(m_items.begin()->second);
            m_items.erase(m_items.begin());
            lock.unlock();
            work();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_items;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace

Scheduler& Scheduler::system() {
    static SystemScheduler scheduler;
    return scheduler;
}

void ManualScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard guard(m_mutex);
    m_items.push_back({m_now + delay, m_order++, std::move(work)});
}

void ManualScheduler::advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds end;
    {
        std::lock_guard guard(m_mutex);
        end = m_now + by;
    }
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard guard(m_mutex);
            auto next = std::min_element(m_items.begin(), m_items.end(), [](const Item& a, const Item& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (next == m_items.end() || next->due > end) {
                m_now = end;
                return;
            }
            m_now = next->due;
            work = std::move(next->work);
            m_items.erase(next);
        }
        work();
    }
}

size_t ManualScheduler::pending() const {
    std::lock_guard guard(m_mutex);
    return m_items.size();
}

}  // namespace korvane
