#pragma once
// A serial work queue with a label: one thread runs the submitted work items one at a time in
// submission order. A small private stand-in until the shared dispatch layer offers queues.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // runs what is queued, then ends the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return m_label; }
    void async(std::function<void()> work);
    // Runs work on the queue behind everything queued before it and waits for it; an exception
    // thrown by work is rethrown here.
    void sync(const std::function<void()>& work);

private:
    void run();
    std::string m_label;
    std::mutex m_lock;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_work;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace korvane
