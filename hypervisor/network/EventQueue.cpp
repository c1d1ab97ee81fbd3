#include "hypervisor/network/EventQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "hypervisor/engine/EngineError.h"

namespace korvane {

struct EventQueue::Watch::Core {
    struct Handlers {
        int fd;
        std::function<void()> onReadable;
        std::function<void()> onWritable;
    };
    struct TimerEntry {
        Clock::time_point deadline;
        std::chrono::nanoseconds period;  // zero: once
        std::function<void()> handler;
    };

    std::mutex lock;
    std::deque<std::function<void()>> work;
    std::map<uint64_t, Handlers> watches;
    std::map<uint64_t, TimerEntry> timers;
    uint64_t nextId = 1;
    bool stopping = false;
    int epoll = -1;
    int wake = -1;

    ~Core() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }
    void poke() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    void run();
};

void EventQueue::Watch::Core::run() {
    std::vector<epoll_event> events(64);
    for (;;) {
        int timeout = -1;
        {
            std::unique_lock guard(lock);
            if (stopping) break;
            if (!work.empty()) {
                timeout = 0;
            } else if (!timers.empty()) {
                auto next = Clock::time_point::max();
                for (auto& [id, t] : timers) next = std::min(next, t.deadline);
                auto now = Clock::now();
                timeout = next <= now ? 0
                                      : int(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
            }
        }
        int count = epoll_wait(epoll, events.data(), int(events.size()), timeout);
        for (int i = 0; i < count; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == 0) {
                uint64_t value;
                [[maybe_unused]] ssize_t n = ::read(wake, &value, sizeof value);
                continue;
            }
            // Look the watch up again for each call: an earlier handler may have cancelled it.
            for (bool readable : {true, false}) {
                uint32_t mask = readable ? (EPOLLIN | EPOLLHUP | EPOLLERR) : (EPOLLOUT | EPOLLHUP | EPOLLERR);
                if (!(events[i].events & mask)) continue;
                std::function<void()> handler;
                {
                    std::lock_guard guard(lock);
                    auto found = watches.find(id);
                    if (found == watches.end()) break;
                    handler = readable ? found->second.onReadable : found->second.onWritable;
                }
                if (handler) handler();
                std::lock_guard guard(lock);
                if (stopping) goto done;
            }
        }
        // Timers that are due.
        for (;;) {
            std::function<void()> handler;
            {
                std::lock_guard guard(lock);
                auto now = Clock::now();
                for (auto it = timers.begin(); it != timers.end(); ++it) {
                    if (it->second.deadline > now) continue;
                    handler = it->second.handler;
                    if (it->second.period.count() > 0) {
                        it->second.deadline = now + it->second.period;
                    } else {
                        timers.erase(it);
                    }
                    break;
                }
            }
            if (!handler) break;
            handler();
            std::lock_guard guard(lock);
            if (stopping) goto done;
        }
        // Work queued so far (not what the work queues in turn, so watches are not starved).
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(lock);
            batch.swap(work);
        }
        while (!batch.empty()) {
            auto item = std::move(batch.front());
            batch.pop_front();
            item();
            std::lock_guard guard(lock);
            if (stopping) goto done;
        }
    }
done:
    // Drop what is left outside the lock: closures may own objects whose release takes it.
    std::deque<std::function<void()>> work_;
    std::map<uint64_t, Handlers> watches_;
    std::map<uint64_t, TimerEntry> timers_;
    {
        std::lock_guard guard(lock);
        work_.swap(work);
        watches_.swap(watches);
        timers_.swap(timers);
    }
}

EventQueue::EventQueue(std::string label) : m_label(std::move(label)), m_core(std::make_shared<Watch::Core>()) {
    m_core->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_core->epoll < 0) throw EngineError::system("epoll_create1", errno);
    m_core->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_core->wake < 0) throw EngineError::system("eventfd", errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    epoll_ctl(m_core->epoll, EPOLL_CTL_ADD, m_core->wake, &event);
    std::shared_ptr<Watch::Core> core = m_core;
    std::string name = m_label.substr(0, 15);
    m_thread = std::thread([core, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        core->run();
    });
}

EventQueue::~EventQueue() {
    {
        std::lock_guard guard(m_core->lock);
        m_core->stopping = true;
    }
    m_core->poke();
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
}

void EventQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(m_core->lock);
        if (m_core->stopping) return;
        m_core->work.push_back(std::move(work));
    }
    m_core->poke();
}

void EventQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {  // waiting for ourselves would never end
        work();
        return;
    }
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    async([&] {
        work();
        std::lock_guard guard(lock);
        finished = true;
        done.notify_one();
    });
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return finished; });
}

void EventQueue::after(std::chrono::nanoseconds delay, std::function<void()> work) {
    {
        std::lock_guard guard(m_core->lock);
        if (m_core->stopping) return;
        m_core->timers[m_core->nextId++] = {Clock::now() + delay, std::chrono::nanoseconds(0), std::move(work)};
    }
    m_core->poke();
}

bool EventQueue::isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

std::unique_ptr<EventQueue::Watch> EventQueue::watch(int fd, std::function<void()> onReadable,
                                                     std::function<void()> onWritable) {
    std::unique_ptr<Watch> watch(new Watch(m_core, fd));
    std::lock_guard guard(m_core->lock);
    watch->m_id = m_core->nextId++;
    m_core->watches[watch->m_id] = {fd, std::move(onReadable), std::move(onWritable)};
    return watch;
}

std::unique_ptr<EventQueue::Timer> EventQueue::repeating(std::chrono::nanoseconds first, std::chrono::nanoseconds period,
                                                         std::function<void()> handler) {
    uint64_t id;
    {
        std::lock_guard guard(m_core->lock);
        id = m_core->nextId++;
        m_core->timers[id] = {Clock::now() + first, period, std::move(handler)};
    }
    m_core->poke();
    return std::unique_ptr<Timer>(new Timer(m_core, id));
}

EventQueue::Watch::Watch(std::shared_ptr<Core> core, int fd) : m_core(std::move(core)), m_fd(fd) {}

EventQueue::Watch::~Watch() { cancel(); }

void EventQueue::Watch::setReading(bool on) {
    if (m_cancelled || m_reading == on) return;
    bool wasActive = m_reading || m_writing;
    m_reading = on;
    if (!wasActive) {
        epoll_event event{};
        event.events = (m_reading ? uint32_t(EPOLLIN) : 0u) | (m_writing ? uint32_t(EPOLLOUT) : 0u);
        event.data.u64 = m_id;
        epoll_ctl(m_core->epoll, EPOLL_CTL_ADD, m_fd, &event);
    } else {
        update();
    }
}

void EventQueue::Watch::setWriting(bool on) {
    if (m_cancelled || m_writing == on) return;
    bool wasActive = m_reading || m_writing;
    m_writing = on;
    if (!wasActive) {
        epoll_event event{};
        event.events = (m_reading ? uint32_t(EPOLLIN) : 0u) | (m_writing ? uint32_t(EPOLLOUT) : 0u);
        event.data.u64 = m_id;
        epoll_ctl(m_core->epoll, EPOLL_CTL_ADD, m_fd, &event);
    } else {
        update();
    }
}

void EventQueue::Watch::update() {
    if (!m_reading && !m_writing) {
        epoll_ctl(m_core->epoll, EPOLL_CTL_DEL, m_fd, nullptr);
        return;
    }
    epoll_event event{};
    event.events = (m_reading ? uint32_t(EPOLLIN) : 0u) | (m_writing ? uint32_t(EPOLLOUT) : 0u);
    event.data.u64 = m_id;
    epoll_ctl(m_core->epoll, EPOLL_CTL_MOD, m_fd, &event);
}

void EventQueue::Watch::cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    if (m_reading || m_writing) epoll_ctl(m_core->epoll, EPOLL_CTL_DEL, m_fd, nullptr);
    m_reading = m_writing = false;
    std::function<void()> readable, writable;  // released outside the lock
    std::lock_guard guard(m_core->lock);
    auto found = m_core->watches.find(m_id);
    if (found != m_core->watches.end()) {
        readable = std::move(found->second.onReadable);
        writable = std::move(found->second.onWritable);
        m_core->watches.erase(found);
    }
}

EventQueue::Timer::~Timer() { cancel(); }

void EventQueue::Timer::cancel() {
    std::function<void()> handler;
    std::lock_guard guard(m_core->lock);
    auto found = m_core->timers.find(m_id);
    if (found != m_core->timers.end()) {
        handler = std::move(found->second.handler);
        m_core->timers.erase(found);
    }
}

}  // namespace korvane
