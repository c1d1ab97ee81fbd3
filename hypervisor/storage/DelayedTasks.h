#pragma once
// One background thread that runs tasks after a delay, for work that must not hold the caller:
// the disk's delayed table commit. Tasks still waiting when the process ends are dropped.
#include <chrono>
#include <functional>

namespace korvane {

class DelayedTasks {
public:
    static DelayedTasks& shared();
    void after(std::chrono::milliseconds delay, std::function<void()> task);

private:
    DelayedTasks();
    ~DelayedTasks();
    struct State;
    State* m_state;
};

}  // namespace korvane
