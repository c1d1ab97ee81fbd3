#include "hypervisor/storage/DelayedTasks.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace korvane {

struct DelayedTasks::State {
    std::mutex lock;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
};

DelayedTasks& DelayedTasks::shared() {
    static DelayedTasks tasks;
    return tasks;
}

DelayedTasks::DelayedTasks() : m_state(new State) {
    m_state->thread = std::thread([state = m_state] {
        pthread_setname_np(pthread_self(), "korvane.delayed");
        std::unique_lock guard(state->lock);
        while (!state->stopping) {
            if (state->tasks.empty()) {
                state->changed.wait(guard);
                continue;
            }
            auto first = state->tasks.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                state->changed.wait_until(guard, first->first);
                continue;
            }
            std::function<void()> task = std::move(first->second);
            state->tasks.erase(first);
            guard.unlock();
            task();
            guard.lock();
        }
    });
}

DelayedTasks::~DelayedTasks() {
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
        m_state->tasks.clear();
    }
    m_state->changed.notify_all();
    m_state->thread.join();
    delete m_state;
}

void DelayedTasks::after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard guard(m_state->lock);
        m_state->tasks.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    m_state->changed.notify_all();
}

}  // namespace korvane
