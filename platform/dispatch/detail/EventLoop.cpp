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
constexpr uint64_t signalsKey = 0;  // epoll key of the signal descriptor
// epoll keys of watched descriptors: this bit, the registration's number and the descriptor's.
constexpr uint64_t descriptorKey = uint64_t(1) << 63;
uint64_t keyOf(uint32_t registration, int descriptor) {
    return descriptorKey | uint64_t(registration & 0x7FFFFFFF) << 32 | uint32_t(descriptor);
}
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
    startDetachedThread([this] { run(); });
}

uint64_t EventLoop::addDescriptor(int descriptor, uint32_t events, Callback callback) {
    std::lock_guard lock(m_mutex);
    Watches& watches = m_watches[descriptor];
    if (watches.entries.empty()) {
        watches.registration = m_nextRegistration++;
        epoll_event event{};
        event.events = events | EPOLLONESHOT;
        event.data.u64 = keyOf(watches.registration, descriptor);
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &event) < 0) {
            int error = errno;
            m_watches.erase(descriptor);
            errno = error;
            return 0;
        }
    }
    uint64_t id = m_nextID++;
    Entry& entry = m_entries[id];
    entry.descriptor = descriptor;
    entry.events = events;
    entry.armed = true;
    entry.onReady = std::make_shared<Callback>(std::move(callback));
    watches.entries.push_back(id);
    if (watches.entries.size() > 1) updateDescriptor(descriptor);
    return id;
}

void EventLoop::updateDescriptor(int descriptor) {
    const Watches& watches = m_watches[descriptor];
    uint32_t wanted = 0;
    for (uint64_t id : watches.entries) {
        const Entry& entry = m_entries[id];
        if (entry.armed) wanted |= entry.events;
    }
    epoll_event event{};
    event.events = wanted | EPOLLONESHOT;
    event.data.u64 = keyOf(watches.registration, descriptor);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, descriptor, &event);
}

void EventLoop::rearm(uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(id);
    if (found == m_entries.end() || found->second.descriptor < 0) return;
    found->second.armed = true;
    updateDescriptor(found->second.descriptor);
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
        int descriptor = found->second.descriptor;
        bool signal = found->second.signal != 0;
        m_entries.erase(found);
        if (descriptor >= 0) {
            Watches& watches = m_watches[descriptor];
            std::erase(watches.entries, id);
            if (watches.entries.empty()) {
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
                m_watches.erase(descriptor);
            } else {
                updateDescriptor(descriptor);
            }
        }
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
            descriptorReady(id, events[index].events);
        }
    }
}

// Hands the events to the watches of the descriptor that wait for them (an error or hang-up to
// all of them), each disarmed until it rearms; the others stay watched.
void EventLoop::descriptorReady(uint64_t key, uint32_t events) {
    int descriptor = int(uint32_t(key));
    std::unique_lock lock(m_mutex);
    auto watches = m_watches.find(descriptor);
    if (watches == m_watches.end() || keyOf(watches->second.registration, descriptor) != key) return;
    std::vector<uint64_t> ready;
    for (uint64_t id : watches->second.entries) {
        Entry& entry = m_entries[id];
        if (entry.armed && (events & (entry.events | EPOLLERR | EPOLLHUP))) {
            entry.armed = false;
            ready.push_back(id);
        }
    }
    // One-shot: epoll disabled the descriptor; watch it again for whoever still waits.
    if (ready.size() < watches->second.entries.size()) updateDescriptor(descriptor);
    for (uint64_t id : ready) {
        auto found = m_entries.find(id);
        if (found == m_entries.end()) continue;  // removed by an earlier callback
        auto callback = found->second.onReady;
        beginCallback(id, lock);
        lock.unlock();
        (*callback)(events);
        lock.lock();
        endCallback(lock);
    }
}

}  // namespace dispatch::detail
