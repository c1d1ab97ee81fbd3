#pragma once
#include "platform/dispatch/Queue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace dispatch::detail {

// The threads that run the work of every queue but the main one. It grows while all its threads are
// busy (work may block) and lets threads go after a while without work.
class WorkerPool {
public:
    static WorkerPool& shared();
    void submit(QoS qos, std::function<void()> job);

private:
    WorkerPool() = default;
    void startThread();
    void run();
    void watch();

    static constexpr int levels = 5;
    static constexpr int maximumThreads = 512;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs[levels];
    int m_threads = 0;
    int m_idle = 0;
    size_t m_queued = 0;
    uint64_t m_started = 0;  // jobs taken so far: the watcher's sign of progress
    bool m_watching = false;
    std::condition_variable m_stalled;
};

}  // namespace dispatch::detail
