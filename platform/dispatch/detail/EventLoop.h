#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dispatch::detail {

// The one thread that waits, with epoll, for descriptors and signals and tells the sources.
// Callbacks run on that thread and must be short.
class EventLoop {
public:
    using Callback = std::function<void(uint32_t events)>;

    static EventLoop& shared();

    // Watches `descriptor` for `events` once (EPOLLONESHOT); rearm() watches again. Returns 0 and
    // sets errno when epoll refuses the descriptor. Several watches may share one descriptor (a
    // read and a write source on one socket): epoll holds it once, for what its watches wait for.
    uint64_t addDescriptor(int descriptor, uint32_t events, Callback callback);
    void rearm(uint64_t id);
    // Calls `callback` with the number of deliveries of `signal` since the previous call.
    uint64_t addSignal(int signal, std::function<void(uint64_t count)> callback);
    // Once remove returns, the callback of `id` neither starts nor runs (unless removed from it).
    void remove(uint64_t id);

private:
    struct Entry {
        int descriptor = -1;
        uint32_t events = 0;
        bool armed = false;  // waiting for its events (a delivery disarms it until rearm)
        int signal = 0;
        std::shared_ptr<Callback> onReady;
        std::shared_ptr<std::function<void(uint64_t)>> onSignal;
    };
    EventLoop();
    void run();
    void readSignals();
    void updateSignalMask();
    void beginCallback(uint64_t id, std::unique_lock<std::mutex>& lock);
    void endCallback(std::unique_lock<std::mutex>& lock);
    // What the armed watches of the descriptor wait for, given to epoll again.
    void updateDescriptor(int descriptor);
    void descriptorReady(uint64_t key, uint32_t events);

    std::mutex m_mutex;
    std::condition_variable m_callbackDone;
    int m_epoll = -1;
    int m_signals = -1;
    uint64_t m_nextID = 1;
    std::map<uint64_t, Entry> m_entries;
    // Each descriptor epoll holds: its entries, and the registration's number, which its epoll key
    // carries so that events still queued for a descriptor closed since go to no one.
    struct Watches {
        uint32_t registration = 0;
        std::vector<uint64_t> entries;
    };
    std::map<int, Watches> m_watches;
    uint32_t m_nextRegistration = 1;
    uint64_t m_running = 0;
    std::thread::id m_thread;
};

}  // namespace dispatch::detail
