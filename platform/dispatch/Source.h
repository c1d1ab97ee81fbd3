#pragma once
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace dispatch {

// How a read or write source holds its descriptor. A duplicate (the default) is the source's own,
// closed with it, so the caller may close its descriptor at any time. A borrowed one is the
// caller's: it costs no descriptor (a read and a write source may share it), and it must stay open
// until the source is destroyed or its cancel handler runs.
enum class DescriptorUse { duplicate, borrow };

// What the event sources have in common. A source starts suspended: set its handlers, then
// resume() it. Events that arrive while a handler runs or while the source is suspended are
// merged into one later call, with data() telling how many (or how much) there were; the handler
// of one source never runs twice at once, whatever its queue.
//
// Cancellation may come from any thread. Once cancel() returns, the event handler does not start
// again; a call already running on another thread finishes. The cancel handler then runs once on
// the source's queue, after the last call of the event handler has returned: it is the place to
// close the descriptor. Destroying the source cancels it and, when a handler call is running on
// another thread, waits for that call to return, so that an owner may destroy its source and then
// itself.
class Source {
public:
    struct State;

    Source(Source&& other) noexcept;
    Source& operator=(Source&& other) noexcept;
    ~Source();

    void setEventHandler(std::function<void()> handler) const;
    void setCancelHandler(std::function<void()> handler) const;

    // Suspensions nest; the source delivers events while the number of resumes exceeds them.
    void resume() const;
    void suspend() const;

    void cancel() const;
    bool isCancelled() const;

    // Inside the event handler: the count of merged events (timers, signals), the bytes waiting
    // (read sources) or the exit flag (process sources).
    uint64_t data() const;

    const Queue& queue() const;

protected:
    explicit Source(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace dispatch
