#pragma once
#include <functional>
#include <memory>

namespace dispatch {

// A block that can be cancelled before it runs, such as a pending update that a newer one replaces.
// Copies refer to the same item.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> work);

    // Runs the block on the calling thread unless the item was cancelled.
    void perform() const;
    // Once cancel returns, the block does not start any more.
    void cancel() const;
    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace dispatch
