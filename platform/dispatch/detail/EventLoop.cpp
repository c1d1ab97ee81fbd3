#include "platform/dispatch/detail/EventLoop.h"

#include "platform/dispatch/Thread.h"
#include "platform/dispatch/detail/Activity.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <vector>

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace dispatch::detail {

namespace {
constexpr uint64_t signalsKey = 0;  // epoll key of the signal descriptor; entries start at 1
}

EventLoop& EventLoop::shared() {
    // Never destroyed: its thread may still run while the process exits.
    static EventLoop* loop = new EventLoop();
    return *loop;
}

EventLoop::EventLoop() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    sigset_t none;
    sigemptyset(&none);
    m_signals = signalfd(-1, &none, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signals < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = signalsKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_signals, &event);
    std::thread([this] { run(); }).detach();
}

uint64_t EventLoop::addDescriptor(int descriptor, uint32_t events, Callback callback) {
    std::lock_guard lock(m_mutex);
    uint64_t id = m_nextID++;
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) < 0) return 0;
    Entry& entry = m_entries[id];
    entry.descriptor = descriptor;
    entry.events = events;
    entry.onReady = std::make_shared<Callback>(std::move(callback));
    return id;
}

void EventLoop::rearm(uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(id);
    if (found == m_entries.end() || found->second.descriptor < 0) return;
    epoll_event event{};
    event.events = found->second.events | EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, found->second.descriptor, &event);
}

uint64_t EventLoop::addSignal(int signal, std::function<void(uint64_t)> callback) {
    std::lock_guard lock(m_mutex);
    uint64_t id = m_nextID++;
    Entry& entry = m_entries[id];
    entry.signal = signal;
    entry.onSignal = std::make_shared<std::function<void(uint64_t)>>(std::move(callback));
    updateSignalMask();
    return id;
}

void EventLoop::remove(uint64_t id) {
    std::unique_lock lock(m_mutex);
    auto found = m_entries.find(id);
    if (found != m_entries.end()) {
        if (found->second.descriptor >= 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second.descriptor, nullptr);
        bool signal = found->second.signal != 0;
        m_entries.erase(found);
        if (signal) updateSignalMask();
    }
    if (m_running == id && std::this_thread::get_id() != m_thread) {
        m_callbackDone.wait(lock, [&] { return m_running != id; });
    }
}

void EventLoop::updateSignalMask() {
    sigset_t watched;
    sigemptyset(&watched);
    for (auto& [id, entry] : m_entries) {
        if (entry.signal) sigaddset(&watched, entry.signal);
    }
    // Our own thread must not take the signals either; it blocks every asynchronous one.
    signalfd(m_signals, &watched, 0);
}

void EventLoop::beginCallback(uint64_t id, std::unique_lock<std::mutex>&) { m_running = id; }

void EventLoop::endCallback(std::unique_lock<std::mutex>&) {
    m_running = 0;
    m_callbackDone.notify_all();
}

void EventLoop::readSignals() {
    std::vector<int> delivered;
    signalfd_siginfo info;
    // Under the lock, like the mask changes to the same descriptor (it never blocks).
    std::unique_lock lock(m_mutex);
    while (read(m_signals, &info, sizeof info) == sizeof info) delivered.push_back(int(info.ssi_signo));
    if (delivered.empty()) return;
    std::vector<uint64_t> ids;
    for (auto& [id, entry] : m_entries) {
        if (entry.signal) ids.push_back(id);
    }
    for (uint64_t id : ids) {
        auto found = m_entries.find(id);
        if (found == m_entries.end()) continue;
        uint64_t count = 0;
        for (int signal : delivered) count += signal == found->second.signal;
        if (count == 0) continue;
        auto callback = found->second.onSignal;
        beginCallback(id, lock);
        lock.unlock();
        (*callback)(count);
        lock.lock();
        endCallback(lock);
    }
}

void EventLoop::run() {
    blockAsynchronousSignals();
    Thread::setCurrentName("dispatch events");
    {
        std::lock_guard lock(m_mutex);
        m_thread = std::this_thread::get_id();
    }
    epoll_event events[64];
    for (;;) {
        int count = epoll_wait(m_epoll, events, 64, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int index = 0; index < count; ++index) {
            uint64_t id = events[index].data.u64;
            if (id == signalsKey) {
                readSignals();
                continue;
            }
            std::unique_lock lock(m_mutex);
            auto found = m_entries.find(id);
            if (found == m_entries.end()) continue;
            auto callback = found->second.onReady;
            beginCallback(id, lock);
            lock.unlock();
            (*callback)(events[index].events);
            lock.lock();
            endCallback(lock);
        }
    }
}

}  // namespace dispatch::detail
