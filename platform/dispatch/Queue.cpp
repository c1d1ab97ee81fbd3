#include "platform/dispatch/Queue.h"

#include "platform/dispatch/Group.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/dispatch/detail/WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dispatch {

struct Queue::Impl {
    enum class Kind { serial, concurrent, main };
    Impl(std::string label, Kind kind, QoS qos) : label(std::move(label)), kind(kind), qos(qos) {}

    const std::string label;
    const Kind kind;
    const QoS qos;

    // Serial and main queues.
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool scheduled = false;  // a serial queue's drain is with the worker pool
};

namespace {

thread_local std::vector<const Queue::Impl*> currentQueues;
thread_local bool drainingMain = false;
thread_local std::string namedAfter;

constexpr size_t serialBatch = 64;  // blocks a serial queue runs before it lets other queues in

[[noreturn]] void uncaught(const Queue::Impl& queue, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "dispatch: uncaught exception in a block on queue \"%s\": %s\n", queue.label.c_str(),
                     exception.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: uncaught exception in a block on queue \"%s\"\n", queue.label.c_str());
    }
    std::abort();
}

// Runs one block as work of `queue` on the calling thread.
void perform(const Queue::Impl& queue, std::function<void()>& block) {
    currentQueues.push_back(&queue);
    ++detail::Activity::workDepth;
    try {
        block();
    } catch (...) {
        uncaught(queue, std::current_exception());
    }
    block = nullptr;  // captures go while the block still counts as running
    --detail::Activity::workDepth;
    currentQueues.pop_back();
    detail::Activity::outstanding.fetch_sub(1);
}

struct MainState {
    std::shared_ptr<Queue::Impl> queue =
        std::make_shared<Queue::Impl>("main", Queue::Impl::Kind::main, QoS::userInteractive);
    int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex drainMutex;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<pid_t> runningThread{0};

    void signal() const {
        uint64_t one = 1;
        while (write(descriptor, &one, sizeof one) < 0 && errno == EINTR) {}
    }
};

MainState& mainState() {
    static MainState* state = new MainState();  // never destroyed: blocks may be queued at exit
    return *state;
}

// Worker threads carry the label of the serial queue they run, so that thread lists show it.
void nameThread(const std::string& label) {
    if (namedAfter == label) return;
    Thread::setCurrentName(label);
    namedAfter = label;
}

void drainSerial(const std::shared_ptr<Queue::Impl>& queue) {
    nameThread(queue->label);
    for (size_t ran = 0;; ++ran) {
        std::function<void()> block;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->work.empty()) {
                queue->scheduled = false;
                return;
            }
            if (ran == serialBatch) {
                detail::WorkerPool::shared().submit(queue->qos, [queue] { drainSerial(queue); });
                return;
            }
            block = std::move(queue->work.front());
            queue->work.pop_front();
        }
        perform(*queue, block);
    }
}

void enqueue(const std::shared_ptr<Queue::Impl>& queue, std::function<void()> block) {
    detail::Activity::outstanding.fetch_add(1);
    switch (queue->kind) {
    case Queue::Impl::Kind::concurrent:
        detail::WorkerPool::shared().submit(queue->qos, [queue, block = std::move(block)]() mutable {
            nameThread("dispatch worker");
            perform(*queue, block);
        });
        return;
    case Queue::Impl::Kind::serial: {
        std::unique_lock lock(queue->mutex);
        queue->work.push_back(std::move(block));
        if (queue->scheduled) return;
        queue->scheduled = true;
        lock.unlock();
        detail::WorkerPool::shared().submit(queue->qos, [queue] { drainSerial(queue); });
        return;
    }
    case Queue::Impl::Kind::main: {
        std::unique_lock lock(queue->mutex);
        queue->work.push_back(std::move(block));
        lock.unlock();
        mainState().signal();
        return;
    }
    }
}

std::shared_ptr<Queue::Impl> globalQueue(QoS qos) {
    static const char* names[] = {"global (background)", "global (utility)", "global (default)",
                                  "global (user-initiated)", "global (user-interactive)"};
    static std::shared_ptr<Queue::Impl>* queues = [] {
        auto* made = new std::shared_ptr<Queue::Impl>[5];
        for (int level = 0; level < 5; ++level) {
            made[level] = std::make_shared<Queue::Impl>(names[level], Queue::Impl::Kind::concurrent, QoS(level));
        }
        return made;
    }();
    return queues[static_cast<int>(qos)];
}

}  // namespace

namespace detail {
bool mainLoopRunsElsewhere() {
    MainState& state = mainState();
    return state.running.load() && state.runningThread.load() != gettid();
}
}  // namespace detail

Queue::Queue(std::string label, QoS qos) : m_impl(std::make_shared<Impl>(std::move(label), Impl::Kind::serial, qos)) {}

const std::string& Queue::label() const { return m_impl->label; }
bool Queue::isSerial() const { return m_impl->kind != Impl::Kind::concurrent; }

void Queue::async(std::function<void()> work) const { enqueue(m_impl, std::move(work)); }

void Queue::async(const Group& group, std::function<void()> work) const {
    group.enter();
    enqueue(m_impl, [group, work = std::move(work)] {
        struct Leave {
            const Group& group;
            ~Leave() { group.leave(); }
        } leave{group};
        work();
    });
}

void Queue::async(const WorkItem& item) const {
    enqueue(m_impl, [item] { item.perform(); });
}

bool Queue::isCurrent() const {
    if (m_impl->kind == Impl::Kind::main && drainingMain) return true;
    return std::find(currentQueues.begin(), currentQueues.end(), m_impl.get()) != currentQueues.end();
}

void Queue::sync(const std::function<void()>& work) const {
    if (isSerial() && isCurrent()) {
        throw std::logic_error("sync onto queue \"" + m_impl->label + "\" from its own work would never return");
    }
    if (m_impl->kind == Impl::Kind::main && isMainThread()) {
        throw std::logic_error("sync onto the main queue from the main thread would never return");
    }
    if (m_impl->kind == Impl::Kind::concurrent) {
        // Nothing orders a concurrent queue's blocks: run it here, as that queue's work.
        detail::Activity::outstanding.fetch_add(1);
        currentQueues.push_back(m_impl.get());
        ++detail::Activity::workDepth;
        struct Restore {
            ~Restore() {
                --detail::Activity::workDepth;
                currentQueues.pop_back();
                detail::Activity::outstanding.fetch_sub(1);
            }
        } restore;
        work();
        return;
    }
    if (m_impl->kind == Impl::Kind::serial) {
        // An idle serial queue lends itself to the caller: the block runs here, and blocks queued
        // meanwhile wait behind it as they would behind any other.
        std::unique_lock lock(m_impl->mutex);
        if (!m_impl->scheduled) {
            m_impl->scheduled = true;
            lock.unlock();
            detail::Activity::outstanding.fetch_add(1);
            currentQueues.push_back(m_impl.get());
            ++detail::Activity::workDepth;
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            --detail::Activity::workDepth;
            currentQueues.pop_back();
            lock.lock();
            if (m_impl->work.empty()) {
                m_impl->scheduled = false;
            } else {
                detail::WorkerPool::shared().submit(m_impl->qos, [impl = m_impl] { drainSerial(impl); });
            }
            lock.unlock();
            detail::Activity::outstanding.fetch_sub(1);
            if (error) std::rethrow_exception(error);
            return;
        }
    }
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::exception_ptr error;
    enqueue(m_impl, [&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        condition.notify_all();
    });
    {
        detail::BlockedScope blocked;
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return done; });
    }
    if (error) std::rethrow_exception(error);
}

void Queue::asyncAfter(Time deadline, std::function<void()> work) const {
    auto clock = currentClock();
    clock->schedule(deadline, Duration::zero(), [impl = m_impl, work = std::move(work)]() mutable {
        enqueue(impl, std::move(work));
    });
}

void Queue::asyncAfter(Duration delay, std::function<void()> work) const { asyncAfter(now() + delay, std::move(work)); }

void Queue::asyncAfter(Time deadline, const WorkItem& item) const {
    asyncAfter(deadline, [item] { item.perform(); });
}

void Queue::asyncAfter(Duration delay, const WorkItem& item) const {
    asyncAfter(now() + delay, [item] { item.perform(); });
}

Queue main() { return Queue(mainState().queue); }
Queue global(QoS qos) { return Queue(globalQueue(qos)); }

bool isMainThread() { return gettid() == getpid(); }

int mainDescriptor() { return mainState().descriptor; }

bool drainMain() {
    MainState& state = mainState();
    if (drainingMain) return false;  // from main-queue work itself: the outer drain goes on
    std::lock_guard drainLock(state.drainMutex);
    uint64_t count;
    while (read(state.descriptor, &count, sizeof count) < 0 && errno == EINTR) {}
    Queue::Impl& queue = *state.queue;
    size_t waiting;
    {
        std::lock_guard lock(queue.mutex);
        waiting = queue.work.size();
    }
    drainingMain = true;
    size_t ran = 0;
    // Only what waits now: work that this work queues runs on the next turn of the loop.
    for (; ran < waiting; ++ran) {
        std::function<void()> block;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.work.empty()) break;
            block = std::move(queue.work.front());
            queue.work.pop_front();
        }
        perform(queue, block);
    }
    drainingMain = false;
    std::lock_guard lock(queue.mutex);
    if (!queue.work.empty()) state.signal();
    return ran > 0;
}

void runMain() {
    MainState& state = mainState();
    state.runningThread = gettid();
    state.running = true;
    while (!state.stopRequested.load()) {
        pollfd wait{state.descriptor, POLLIN, 0};
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll on the main queue");
        }
        drainMain();
    }
    state.stopRequested = false;
    state.running = false;
    state.runningThread = 0;
}

void stopMain() {
    mainState().stopRequested = true;
    mainState().signal();
}

}  // namespace dispatch
