#pragma once
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WaitResult.h"

#include <memory>

namespace dispatch {

// A counting semaphore. Copies refer to the same semaphore.
class Semaphore {
public:
    explicit Semaphore(long value = 0);

    // Returns whether a waiting thread was woken.
    bool signal() const;
    void wait() const;
    [[nodiscard]] WaitResult wait(Time deadline) const;
    [[nodiscard]] WaitResult wait(Duration timeout) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace dispatch
