#pragma once
#include "platform/dispatch/Source.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dispatch {

// The shared state of a source: what its event path, its queue and its handle all touch.
// Subclasses connect it to what raises the events (the clock, the event loop).
struct Source::State : std::enable_shared_from_this<Source::State> {
    explicit State(Queue queue) : queue(std::move(queue)) {}
    virtual ~State();

    // An event arrived: `amount` adds to the merged count, or replaces it when `replace` is set.
    void event(uint64_t amount, bool replace = false);

    void resume();
    void suspend();
    void cancel();
    // Waits until no call of the event handler runs on another thread.
    void waitForHandler();

    Queue queue;
    std::mutex mutex;
    std::condition_variable handlerDone;
    std::shared_ptr<std::function<void()>> handler;
    std::shared_ptr<std::function<void()>> cancelHandler;
    int suspensions = 1;
    bool activated = false;
    bool cancelled = false;
    bool hasEvent = false;
    bool pending = false;  // a delivery waits on the queue
    bool running = false;
    bool cancelHandlerQueued = false;
    std::thread::id runningThread;
    uint64_t merged = 0;
    std::atomic<uint64_t> data{0};
    std::atomic<bool> stopped{false};  // cancelled: what raises events lets go

    // Called once, on the first resume, outside the state's lock.
    virtual void start() {}
    // Called once on cancel, outside the state's lock; events must stop coming after it returns.
    virtual void stop() {}
    // Called after each call of the handler, outside the lock, unless cancelled.
    virtual void handled() {}

private:
    void deliver();
    void queueDelivery();        // with the lock held
    void queueCancelHandler();   // with the lock held
};

}  // namespace dispatch
