#pragma once
// A serial work queue on a thread of its own: items run one at a time in submission order.
// Stands in for a serial dispatch queue until the shared dispatch layer offers one.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class TaskQueue {
public:
    explicit TaskQueue(std::string label);
    // Runs what was submitted, then stops the thread. Destroyed from one of its own items, the
    // queue lets its thread finish on its own.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it; never call from the queue itself.
    void sync(const std::function<void()>& work);
    // Waits until everything submitted so far has run, or the deadline passes; true when drained.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }
    const std::string& label() const { return m_label; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<std::function<void()>> items;
        uint64_t submitted = 0;
        uint64_t finished = 0;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);
    std::string m_label;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;
};

// Runs closures after a delay. The system scheduler uses real time; tests use ManualScheduler to
// run timing rules in virtual time.
class Scheduler {
public:
    virtual ~Scheduler();
    virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    static Scheduler& system();
};

class ManualScheduler final : public Scheduler {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> work) override;
    // Moves virtual time on, running every closure that falls due, in time order.
    void advance(std::chrono::milliseconds by);
    size_t pending() const;

private:
    struct Item {
        std::chrono::milliseconds due;
        uint64_t order;
        std::function<void()> work;
    };
    mutable std::mutex m_mutex;
    std::chrono::milliseconds m_now{0};
    uint64_t m_order = 0;
    std::vector<Item> m_items;
};

}  // namespace korvane
