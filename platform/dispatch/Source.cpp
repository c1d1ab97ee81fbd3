#include "platform/dispatch/Source.h"

#include "platform/dispatch/detail/SourceState.h"

#include <stdexcept>

namespace dispatch {

Source::State::~State() = default;

void Source::State::event(uint64_t amount, bool replace) {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    merged = replace ? amount : merged + amount;
    hasEvent = true;
    if (suspensions == 0 && !pending && !running) queueDelivery();
}

void Source::State::queueDelivery() {
    pending = true;
    queue.async([self = shared_from_this()] { self->deliver(); });
}

void Source::State::queueCancelHandler() {
    if (cancelHandlerQueued) return;
    cancelHandlerQueued = true;
    queue.async([self = shared_from_this()] {
        std::shared_ptr<std::function<void()>> onCancel;
        {
            std::lock_guard lock(self->mutex);
            onCancel = std::move(self->cancelHandler);
            // Let go of what the handlers hold: they often hold the source's owner.
            self->handler.reset();
        }
        if (onCancel && *onCancel) (*onCancel)();
    });
}

void Source::State::deliver() {
    std::shared_ptr<std::function<void()>> call;
    {
        std::lock_guard lock(mutex);
        pending = false;
        if (cancelled || suspensions > 0 || !hasEvent) return;
        running = true;
        runningThread = std::this_thread::get_id();
        hasEvent = false;
        data = merged;
        merged = 0;
        call = handler;
    }
    if (call && *call) (*call)();
    call.reset();
    bool again;
    {
        std::lock_guard lock(mutex);
        running = false;
        handlerDone.notify_all();
        if (cancelled) {
            queueCancelHandler();
            return;
        }
        again = hasEvent && suspensions == 0 && !pending;
        if (again) queueDelivery();
    }
    handled();
}

void Source::State::resume() {
    bool first = false;
    {
        std::lock_guard lock(mutex);
        if (suspensions == 0) throw std::logic_error("resume of a dispatch source that is not suspended");
        if (--suspensions > 0 || cancelled) return;
        if (!activated) {
            activated = true;
            first = true;
        }
        if (hasEvent && !pending && !running) queueDelivery();
    }
    if (first) start();
}

void Source::State::suspend() {
    std::lock_guard lock(mutex);
    ++suspensions;
}

void Source::State::cancel() {
    {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        cancelled = true;
        stopped = true;
        if (!running) queueCancelHandler();
    }
    stop();
}

void Source::State::waitForHandler() {
    std::unique_lock lock(mutex);
    handlerDone.wait(lock, [&] { return !running || runningThread == std::this_thread::get_id(); });
}

Source::Source(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Source::Source(Source&& other) noexcept = default;

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        if (m_state) {
            m_state->cancel();
            m_state->waitForHandler();
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

Source::~Source() {
    if (!m_state) return;
    m_state->cancel();
    m_state->waitForHandler();
}

void Source::setEventHandler(std::function<void()> handler) const {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(m_state->mutex);
    if (m_state->cancelled) return;
    m_state->handler = std::move(shared);
}

void Source::setCancelHandler(std::function<void()> handler) const {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(m_state->mutex);
    if (m_state->cancelHandlerQueued) return;
    m_state->cancelHandler = std::move(shared);
}

void Source::resume() const { m_state->resume(); }
void Source::suspend() const { m_state->suspend(); }
void Source::cancel() const { m_state->cancel(); }

bool Source::isCancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

uint64_t Source::data() const { return m_state->data.load(); }
const Queue& Source::queue() const { return m_state->queue; }

}  // namespace dispatch
