#include "platform/dispatch/detail/WorkerPool.h"

#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/Activity.h"

#include <thread>

namespace dispatch::detail {

WorkerPool& WorkerPool::shared() {
    // Never destroyed: its threads may still run while the process exits.
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::submit(QoS qos, std::function<void()> job) {
    std::unique_lock lock(m_mutex);
    m_jobs[static_cast<int>(qos)].push_back(std::move(job));
    ++m_queued;
    if (!m_watching) {
        m_watching = true;
        startDetachedThread([this] { watch(); });
    }
    long running = m_threads - m_idle - Activity::blocked.load();
    if (m_idle > 0 && size_t(m_idle) >= m_queued) {
        m_wake.notify_one();
    } else if (m_threads < maximumThreads && running < long(std::thread::hardware_concurrency())) {
        ++m_threads;
        lock.unlock();
        startThread();
    } else {
        m_wake.notify_one();
        m_stalled.notify_one();
    }
}

// Work may block in ways the pool cannot see (a read, a lock): when queued jobs see no progress
// for a while, another thread joins.
void WorkerPool::watch() {
    blockAsynchronousSignals();
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_stalled.wait(lock, [&] { return m_queued > 0; });
        uint64_t before = m_started;
        m_stalled.wait_for(lock, std::chrono::milliseconds(50));
        if (m_queued > 0 && m_started == before && m_idle == 0 && m_threads < maximumThreads) {
            ++m_threads;
            lock.unlock();
            startThread();
            lock.lock();
        }
    }
}

void WorkerPool::startThread() {
    startDetachedThread([this] { run(); });
}

void WorkerPool::run() {
    blockAsynchronousSignals();
    Thread::setCurrentName("dispatch worker");
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_queued == 0) {
            ++m_idle;
            bool woken = m_wake.wait_for(lock, std::chrono::seconds(10), [&] { return m_queued > 0; });
            --m_idle;
            if (!woken) {
                --m_threads;
                return;
            }
        }
        std::function<void()> job;
        for (int level = levels - 1; level >= 0; --level) {
            if (!m_jobs[level].empty()) {
                job = std::move(m_jobs[level].front());
                m_jobs[level].pop_front();
                break;
            }
        }
        --m_queued;
        ++m_started;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace dispatch::detail
