#pragma once
#include <functional>
#include <atomic>

namespace dispatch::detail {

// Counts the dispatch work that is queued or running, so that settle() can tell when the process
// has nothing left to do in virtual time. Threads blocked in a wait of ours are subtracted.
struct Activity {
    static std::atomic<long> outstanding;
    static std::atomic<long> blocked;
    static thread_local int workDepth;  // work items running on this thread (nested by sync)
};

// Marks the calling thread as waiting (not busy) for the life of the object, when it runs work.
class BlockedScope {
public:
    BlockedScope() : m_counted(Activity::workDepth > 0) {
        if (m_counted) Activity::blocked.fetch_add(1);
    }
    ~BlockedScope() {
        if (m_counted) Activity::blocked.fetch_sub(1);
    }
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    bool m_counted;
};

// Masks every asynchronous signal in the calling thread, so that signals reach sources and the
// process's own threads, never a thread of this library.
void blockAsynchronousSignals();
// Starts a detached thread of this library. It is born with the asynchronous signals masked: a
// thread that masks them only once it runs could still take a process-directed signal first, and
// lose it when its disposition is "ignore" (as for signals that sources watch).
void startDetachedThread(std::function<void()> body);

}  // namespace dispatch::detail
