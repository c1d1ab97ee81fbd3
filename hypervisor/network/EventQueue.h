#pragma once
// A serial queue with descriptor watches and repeating timers: one thread, epoll. Work items,
// watch handlers and timers all run on that thread, one at a time, so the state they touch needs no
// lock. (The network's own small stand-in for the dispatch layer's serial queues and sources.)
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace korvane {

class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    // A read and a write interest on one descriptor. Both start disabled. The watch never closes the
    // descriptor; cancel it (or release it) before closing.
    class Watch {
    public:
        ~Watch();
        void setReading(bool on);
        void setWriting(bool on);
        bool isReading() const { return m_reading; }
        bool isWriting() const { return m_writing; }
        void cancel();

    private:
        friend class EventQueue;
        struct Core;
        Watch(std::shared_ptr<Core> core, int fd);
        void update();
        std::shared_ptr<Core> m_core;
        int m_fd;
        uint64_t m_id = 0;
        bool m_reading = false;
        bool m_writing = false;
        bool m_cancelled = false;
    };

    // A repeating timer; releasing it cancels it.
    class Timer {
    public:
        ~Timer();
        void cancel();

    private:
        friend class EventQueue;
        Timer(std::shared_ptr<Watch::Core> core, uint64_t id) : m_core(std::move(core)), m_id(id) {}
        std::shared_ptr<Watch::Core> m_core;
        uint64_t m_id;
    };

    explicit EventQueue(std::string label);
    // Stops the thread (joining it unless called from the queue itself); pending work is dropped.
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (from the queue itself: runs it at once).
    void sync(const std::function<void()>& work);
    // Runs work after a delay.
    void after(std::chrono::nanoseconds delay, std::function<void()> work);
    bool isCurrent() const;
    const std::string& label() const { return m_label; }

    std::unique_ptr<Watch> watch(int fd, std::function<void()> onReadable, std::function<void()> onWritable);
    std::unique_ptr<Timer> repeating(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                                     std::function<void()> handler);

private:
    std::string m_label;
    std::shared_ptr<Watch::Core> m_core;
    std::thread m_thread;
};

}  // namespace korvane
