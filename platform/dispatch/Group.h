#pragma once
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WaitResult.h"

#include <functional>
#include <memory>

namespace dispatch {

class Queue;

// Tracks a set of unfinished pieces of work. Copies refer to the same group.
class Group {
public:
    Group();

    void enter() const;
    // Throws std::logic_error when there is no matching enter.
    void leave() const;

    void wait() const;
    [[nodiscard]] WaitResult wait(Time deadline) const;
    [[nodiscard]] WaitResult wait(Duration timeout) const;

    // Runs `work` on `queue` once the group is empty (at once when it is empty now).
    void notify(const Queue& queue, std::function<void()> work) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace dispatch
