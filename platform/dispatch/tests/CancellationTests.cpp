#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

// The guarantee under test: once cancel() returns, on whatever thread, the event handler does not
// start again; the cancel handler runs exactly once, after the last call of the event handler has
// returned; destroying a source also waits for a call running on another thread.

namespace {

// A read source on a pipe that always holds data: its handler is called over and over.
struct BusySource {
    int ends[2] = {-1, -1};
    std::optional<dispatch::ReadSource> source;
    explicit BusySource(dispatch::Queue queue) {
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        EXPECT_EQ(write(ends[1], "x", 1), 1);
        source.emplace(ends[0], std::move(queue));
    }
    ~BusySource() {
        source.reset();
        close(ends[0]);
        close(ends[1]);
    }
};

}  // namespace

TEST(Cancellation, NoHandlerStartsAfterCancelReturnsOnAnyThread) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        BusySource busy(round % 2 ? dispatch::global() : dispatch::Queue("test cancel"));
        dispatch::ReadSource& source = *busy.source;
        std::atomic<int> entries{0};
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::atomic<bool> handlerRanAfterCancelHandler{false};
        std::atomic<int> cancelHandlerCalls{0};
        dispatch::Semaphore firstCall, cancelHandlerDone;
        source.setEventHandler([&] {
            ++entries;
            if (cancelHandlerCalls > 0) handlerRanAfterCancelHandler = true;
            if (running.fetch_add(1) != 0) overlapped = true;
            firstCall.signal();
            std::this_thread::yield();
            running.fetch_sub(1);
        });
        source.setCancelHandler([&] {
            if (running > 0) handlerRanAfterCancelHandler = true;
            ++cancelHandlerCalls;
            cancelHandlerDone.signal();
        });
        source.resume();
        ASSERT_EQ(firstCall.wait(10s), dispatch::WaitResult::success);
        // Several threads cancel at once while the handler keeps being called.
        std::vector<std::thread> cancellers;
        for (int t = 0; t < 3; ++t) cancellers.emplace_back([&] { source.cancel(); });
        for (auto& canceller : cancellers) canceller.join();
        int entriesWhenCancelled = entries.load();
        ASSERT_EQ(cancelHandlerDone.wait(10s), dispatch::WaitResult::success);
        std::this_thread::sleep_for(1ms);
        // At most the one call already under way when cancel ran may still have entered.
        EXPECT_LE(entries.load(), entriesWhenCancelled + 1);
        EXPECT_FALSE(overlapped);
        EXPECT_FALSE(handlerRanAfterCancelHandler);
        EXPECT_EQ(cancelHandlerCalls.load(), 1);
        EXPECT_TRUE(source.isCancelled());
    }
}

TEST(Cancellation, CancelFromInsideTheHandler) {
    BusySource busy(dispatch::Queue("test cancel inside"));
    dispatch::ReadSource& source = *busy.source;
    std::atomic<int> calls{0};
    dispatch::Semaphore cancelled;
    source.setEventHandler([&] {
        ++calls;
        source.cancel();
    });
    source.setCancelHandler([&] { cancelled.signal(); });
    source.resume();
    ASSERT_EQ(cancelled.wait(10s), dispatch::WaitResult::success);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Cancellation, DestroyingWaitsForARunningHandler) {
    auto busy = std::make_unique<BusySource>(dispatch::global());
    auto owner = std::make_unique<std::atomic<int>>(0);  // what the handler uses
    std::atomic<int>* used = owner.get();
    dispatch::Semaphore entered;
    std::atomic<bool> release{false};
    busy->source->setEventHandler([&, used] {
        entered.signal();
        while (!release) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        ++*used;  // would touch freed memory if destruction did not wait
    });
    busy->source->resume();
    ASSERT_EQ(entered.wait(10s), dispatch::WaitResult::success);
    release = true;
    busy->source.reset();
    EXPECT_GE(owner->load(), 1);
    owner.reset();
}

TEST(Cancellation, CancelledTimerNeverCallsAgainAndCancelHandlerRunsWithoutResume) {
    dispatch::TimerSource timer(dispatch::global());
    std::atomic<int> calls{0};
    timer.setEventHandler([&] { ++calls; });
    dispatch::Semaphore cancelled;
    timer.setCancelHandler([&] { cancelled.signal(); });
    timer.schedule(0ms, 1ms);
    timer.cancel();
    timer.resume();  // resuming a cancelled source does nothing
    ASSERT_EQ(cancelled.wait(10s), dispatch::WaitResult::success);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 0);
}
