#pragma once
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Asynchronous sequences as C++20 coroutines:
//
//   dispatch::Task<bool> Session::stopMachine() {
//       m_machine->requestStop();
//       if (!co_await dispatch::withTimeout(5s, machineStopped())) {  // wait up to 5 seconds
//           m_machine->forceStop();
//       }
//       co_await dispatch::sleep(500ms);
//       co_return true;
//   }
//   dispatch::spawn(dispatch::main(), session.stopMachine(), [](dispatch::Result<bool> result) { ... });
//
// A task runs on one queue at a time: the one it was spawned on, the one its awaiting parent runs
// on, or the one it hopped to with `co_await dispatch::resumeOn(queue)`. After any suspension it
// goes on on that same queue. Sleeps follow the process's clock, so in tests they run in virtual
// time. Cancelling a task wakes the sleep, completion or child it waits for: that await throws
// dispatch::Cancelled, and a cancelled task cancels the child it awaits.

namespace dispatch {

// Thrown by an await of a cancelled task.
struct Cancelled : std::exception {
    const char* what() const noexcept override;
};

bool isCancellation(const std::exception_ptr& error);

namespace detail {

// The cancellation state of one task, shared with whoever may cancel it.
class TaskState {
public:
    void cancel();
    bool isCancelled() const;
    // Registers what wakes the task's present suspension when it is cancelled. Returns false (and
    // registers nothing) when the task is already cancelled.
    bool setWaker(std::function<void()> waker);
    void clearWaker();
    // A child follows this task's cancellation while attached; it is cancelled at once when this
    // task already is.
    void attachChild(const std::shared_ptr<TaskState>& child);
    void detachChild(const std::shared_ptr<TaskState>& child);

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::function<void()> m_waker;
    std::vector<std::shared_ptr<TaskState>> m_children;
};

struct PromiseBase {
    std::optional<Queue> queue;        // where the task runs now
    std::optional<Queue> resumeQueue;  // where the awaiting parent goes on
    std::shared_ptr<TaskState> state = std::make_shared<TaskState>();
    std::coroutine_handle<> continuation;
    std::function<void()> onFinished;  // for a spawned task; may destroy the frame
    std::exception_ptr error;

    void unhandled_exception() noexcept { error = std::current_exception(); }
};

void resumeOn(const Queue& queue, std::coroutine_handle<> handle);
void reportLostError(const std::exception_ptr& error);

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
        PromiseBase& promise = handle.promise();
        if (promise.continuation) {
            if (promise.queue == promise.resumeQueue) return promise.continuation;
            Queue target = *promise.resumeQueue;
            std::coroutine_handle<> continuation = promise.continuation;
            resumeOn(target, continuation);  // the parent may destroy this frame from here on
            return std::noop_coroutine();
        }
        if (promise.onFinished) {
            std::function<void()> finished = std::move(promise.onFinished);
            finished();
        }
        return std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

template <class T>
struct Promise;

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle handle) : m_handle(handle) {}
    Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (m_handle) m_handle.destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    ~Task() {
        if (m_handle) m_handle.destroy();
    }

    // Awaiting a task runs it as a child on the awaiting task's queue.
    auto operator co_await() && noexcept;

    Handle release() { return std::exchange(m_handle, {}); }
    Handle handle() const { return m_handle; }

private:
    Handle m_handle;
};

namespace detail {

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() { return Task<T>(std::coroutine_handle<Promise>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() { return Task<void>(std::coroutine_handle<Promise>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Links a child task to its awaiting parent and returns the child's handle to run it at once.
template <class T, class P>
std::coroutine_handle<> startChild(std::coroutine_handle<Promise<T>> child, std::coroutine_handle<P> parent) {
    PromiseBase& parentPromise = parent.promise();
    Promise<T>& childPromise = child.promise();
    childPromise.queue = parentPromise.queue;
    childPromise.resumeQueue = parentPromise.queue;
    childPromise.continuation = parent;
    parentPromise.state->attachChild(childPromise.state);
    return child;
}

template <class T>
struct TaskAwaiter {
    std::coroutine_handle<Promise<T>> child;
    std::shared_ptr<TaskState> parentState;

    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
        parentState = static_cast<PromiseBase&>(parent.promise()).state;
        return startChild(child, parent);
    }
    T await_resume() {
        parentState->detachChild(child.promise().state);
        return child.promise().take();
    }
};

}  // namespace detail

template <class T>
auto Task<T>::operator co_await() && noexcept {
    return detail::TaskAwaiter<T>{m_handle, {}};
}

// The outcome of a spawned task: its value or the exception it ended with.
template <class T>
class Result {
public:
    explicit Result(T value) : m_value(std::move(value)) {}
    explicit Result(std::exception_ptr error) : m_error(std::move(error)) {}

    bool succeeded() const { return !m_error; }
    bool wasCancelled() const { return isCancellation(m_error); }
    const std::exception_ptr& error() const { return m_error; }
    // Throws the task's exception when it failed.
    T& value() {
        if (m_error) std::rethrow_exception(m_error);
        return *m_value;
    }

private:
    std::optional<T> m_value;
    std::exception_ptr m_error;
};

template <>
class Result<void> {
public:
    Result() = default;
    explicit Result(std::exception_ptr error) : m_error(std::move(error)) {}
    bool succeeded() const { return !m_error; }
    bool wasCancelled() const { return isCancellation(m_error); }
    const std::exception_ptr& error() const { return m_error; }
    void value() const {
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    std::exception_ptr m_error;
};

// A spawned task, to cancel it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : m_state(std::move(state)) {}
    void cancel() const {
        if (m_state) m_state->cancel();
    }
    bool isCancelled() const { return m_state && m_state->isCancelled(); }

private:
    std::shared_ptr<detail::TaskState> m_state;
};

// Starts `task` on `queue`. When it ends, `done` gets its result on `doneQueue` (the main queue
// unless told otherwise). Without `done`, an error other than cancellation is written to
// standard error.
template <class T, class Done = std::nullptr_t>
TaskHandle spawn(const Queue& queue, Task<T> task, Done onDone = nullptr, std::optional<Queue> doneQueue = std::nullopt) {
    std::function<void(Result<T>)> done;
    if constexpr (!std::is_same_v<Done, std::nullptr_t>) done = std::move(onDone);
    auto handle = task.release();
    detail::Promise<T>& promise = handle.promise();
    promise.queue = queue;
    TaskHandle taskHandle(promise.state);
    Queue resultQueue = doneQueue ? *doneQueue : main();
    promise.onFinished = [handle, done = std::move(done), resultQueue]() mutable {
        std::shared_ptr<Result<T>> result;
        detail::Promise<T>& finished = handle.promise();
        if (finished.error) {
            result = std::make_shared<Result<T>>(finished.error);
        } else if constexpr (std::is_void_v<T>) {
            result = std::make_shared<Result<T>>();
        } else {
            result = std::make_shared<Result<T>>(std::move(*finished.value));
        }
        handle.destroy();
        if (done) {
            resultQueue.async([done = std::move(done), result] { done(std::move(*result)); });
        } else if (result->error() && !result->wasCancelled()) {
            detail::reportLostError(result->error());
        }
    };
    detail::resumeOn(queue, handle);
    return taskHandle;
}

namespace detail {

struct SleepAwaiter {
    Time deadline;
    struct Shared {
        std::atomic<bool> done{false};
        bool cancelled = false;
        std::coroutine_handle<> handle;
        std::optional<Queue> queue;
        std::shared_ptr<Clock> clock;
        std::atomic<Clock::TimerID> timer{0};
    };
    std::shared_ptr<Shared> shared;
    std::shared_ptr<TaskState> state;

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        PromiseBase& promise = handle.promise();
        state = promise.state;
        auto s = std::make_shared<Shared>();
        shared = s;
        s->handle = handle;
        s->queue = promise.queue;
        s->clock = currentClock();
        bool registered = state->setWaker([s] {
            if (s->done.exchange(true)) return;
            s->cancelled = true;
            s->clock->cancel(s->timer.load());
            resumeOn(*s->queue, s->handle);
        });
        if (!registered) {
            s->cancelled = true;
            return false;
        }
        Time when = deadline;
        s->timer.store(s->clock->schedule(when, Duration::zero(), [s] {
            if (!s->done.exchange(true)) resumeOn(*s->queue, s->handle);
        }));
        return true;  // `this` may be gone by now: the task can already have resumed
    }
    void await_resume() {
        if (state) state->clearWaker();
        if (shared->cancelled) throw Cancelled();
    }
};

template <class T>
struct CompletionShared {
    std::atomic<bool> done{false};
    bool cancelled = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> handle;
    std::optional<Queue> queue;
};
template <>
struct CompletionShared<void> {
    std::atomic<bool> done{false};
    bool cancelled = false;
    std::exception_ptr error;
    std::coroutine_handle<> handle;
    std::optional<Queue> queue;
};

}  // namespace detail

// Hands the result of a callback-style operation back to the task awaiting it. It may be called
// on any thread; calls after the first, or after the task was cancelled, are ignored.
template <class T>
class Resume {
public:
    explicit Resume(std::shared_ptr<detail::CompletionShared<T>> shared) : m_shared(std::move(shared)) {}
    template <class U = T>
        requires(!std::is_void_v<U>)
    void operator()(U value) const {
        if (m_shared->done.exchange(true)) return;
        m_shared->value.emplace(std::move(value));
        detail::resumeOn(*m_shared->queue, m_shared->handle);
    }
    void operator()() const
        requires std::is_void_v<T>
    {
        if (m_shared->done.exchange(true)) return;
        detail::resumeOn(*m_shared->queue, m_shared->handle);
    }
    void fail(std::exception_ptr error) const {
        if (m_shared->done.exchange(true)) return;
        m_shared->error = std::move(error);
        detail::resumeOn(*m_shared->queue, m_shared->handle);
    }

private:
    std::shared_ptr<detail::CompletionShared<T>> m_shared;
};

namespace detail {

template <class T>
struct CompletionAwaiter {
    std::function<void(Resume<T>)> start;
    std::function<void()> onCancel;
    std::shared_ptr<CompletionShared<T>> shared;
    std::shared_ptr<TaskState> state;

    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        PromiseBase& promise = handle.promise();
        state = promise.state;
        auto s = std::make_shared<CompletionShared<T>>();
        shared = s;
        s->handle = handle;
        s->queue = promise.queue;
        bool registered = state->setWaker([s, cancelAction = onCancel] {
            if (s->done.exchange(true)) return;
            s->cancelled = true;
            if (cancelAction) cancelAction();
            resumeOn(*s->queue, s->handle);
        });
        if (!registered) {
            s->cancelled = true;
            return false;
        }
        try {
            std::function<void(Resume<T>)> begin = std::move(start);
            begin(Resume<T>(s));
        } catch (...) {
            if (!s->done.exchange(true)) {
                s->error = std::current_exception();
                return false;
            }
            // A cancellation already woke the task; it ends with Cancelled.
        }
        return true;
    }
    T await_resume() {
        if (state) state->clearWaker();
        if (shared->cancelled) throw Cancelled();
        if (shared->error) std::rethrow_exception(shared->error);
        if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
    }
};

template <class T>
struct TimeoutAwaiter {
    Duration limit;
    Task<T> task;
    struct Shared {
        std::atomic<bool> timedOut{false};
        std::shared_ptr<TaskState> childState;
        std::shared_ptr<Clock> clock;
        Clock::TimerID timer = 0;
    };
    std::shared_ptr<Shared> shared;
    std::shared_ptr<TaskState> parentState;

    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
        parentState = static_cast<PromiseBase&>(parent.promise()).state;
        auto child = task.handle();
        shared = std::make_shared<Shared>();
        shared->childState = child.promise().state;
        shared->clock = currentClock();
        shared->timer = shared->clock->schedule(shared->clock->uptime() + limit, Duration::zero(),
                                                [s = shared] {
                                                    s->timedOut = true;
                                                    s->childState->cancel();
                                                });
        return startChild(child, parent);
    }
    auto await_resume() {
        shared->clock->cancel(shared->timer);
        auto& promise = task.handle().promise();
        parentState->detachChild(promise.state);
        bool timedOut = promise.error && shared->timedOut && isCancellation(promise.error) &&
                        !parentState->isCancelled();
        if constexpr (std::is_void_v<T>) {
            if (timedOut) return false;
            promise.take();
            return true;
        } else {
            if (timedOut) return std::optional<T>();
            return std::optional<T>(promise.take());
        }
    }
};

struct CancellationProbe {
    bool throwing;
    bool cancelled = false;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        cancelled = static_cast<PromiseBase&>(handle.promise()).state->isCancelled();
        return false;
    }
    bool await_resume() {
        if (throwing && cancelled) throw Cancelled();
        return cancelled;
    }
};

struct HopAwaiter {
    Queue target;
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) {
        Queue queue = target;
        static_cast<PromiseBase&>(handle.promise()).queue = queue;
        resumeOn(queue, handle);
    }
    void await_resume() noexcept {}
};

template <class T>
Task<T> completionTask(CompletionAwaiter<T> awaiter) {
    co_return co_await std::move(awaiter);
}

}  // namespace detail

// `co_await sleep(d)`: goes on after `d` on the process's clock.
inline detail::SleepAwaiter sleep(Duration duration) { return {now() + duration, {}, {}}; }
inline detail::SleepAwaiter sleepUntil(Time deadline) { return {deadline, {}, {}}; }

// `co_await resumeOn(queue)`: the task goes on on `queue`.
inline detail::HopAwaiter resumeOn(Queue queue) { return {std::move(queue)}; }

// `co_await completion<T>([](Resume<T> resume) { start(..., [resume](T v) { resume(v); }); })`:
// awaits a callback-style operation. `onCancel`, when given, runs when the task is cancelled
// while it waits, to stop the operation.
template <class T = void>
detail::CompletionAwaiter<T> completion(std::function<void(Resume<T>)> start, std::function<void()> onCancel = {}) {
    return {std::move(start), std::move(onCancel), {}, {}};
}

// `co_await withTimeout(limit, task)`: runs `task` as a child for at most `limit`. When the time
// is up the child is cancelled and, once it has wound down, the await gives nullopt (false for a
// task without a value). A value the child delivers wins over a time-out that came too late.
template <class T>
detail::TimeoutAwaiter<T> withTimeout(Duration limit, Task<T> task) {
    return {limit, std::move(task), {}, {}};
}
template <class T>
detail::TimeoutAwaiter<T> withTimeout(Duration limit, detail::CompletionAwaiter<T> operation) {
    return {limit, detail::completionTask(std::move(operation)), {}, {}};
}

// `co_await isCancelled()` tells; `co_await checkCancellation()` throws Cancelled when cancelled.
inline detail::CancellationProbe isCancelled() { return {false}; }
inline detail::CancellationProbe checkCancellation() { return {true}; }

}  // namespace dispatch
