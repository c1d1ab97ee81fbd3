#include "hypervisor/platform/SerialQueue.h"

#include <exception>
#include <pthread.h>

namespace korvane {

SerialQueue::SerialQueue(std::string label) : m_label(std::move(label)) {
    m_thread = std::thread([this] { run(); });
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(m_thread.native_handle(), m_label.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
    }
    m_condition.notify_all();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(m_lock);
        m_work.push_back(std::move(work));
    }
    m_condition.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::mutex doneLock;
    std::condition_variable doneCondition;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard guard(doneLock);
        done = true;
        doneCondition.notify_all();
    });
    std::unique_lock guard(doneLock);
    doneCondition.wait(guard, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

void SerialQueue::run() {
    std::unique_lock guard(m_lock);
    while (true) {
        m_condition.wait(guard, [this] { return m_ending || !m_work.empty(); });
        if (m_work.empty()) return;  // ending with nothing left
        auto work = std::move(m_work.front());
        m_work.pop_front();
        guard.unlock();
        work();
        guard.lock();
    }
}

}  // namespace korvane
