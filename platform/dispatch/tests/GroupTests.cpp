#include "platform/dispatch/Group.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

TEST(Group, NotifiesOnceAllWorkHasLeft) {
    dispatch::Group group;
    dispatch::Queue queue("test group");
    std::atomic<int> finished{0};
    dispatch::Semaphore gate;
    for (int i = 0; i < 10; ++i) {
        dispatch::global().async(group, [&] {
            gate.wait();
            ++finished;
        });
    }
    std::atomic<int> seenAtNotify{-1};
    dispatch::Semaphore notified;
    group.notify(queue, [&] {
        seenAtNotify = finished.load();
        notified.signal();
    });
    for (int i = 0; i < 10; ++i) gate.signal();
    group.wait();
    EXPECT_EQ(notified.wait(10s), dispatch::WaitResult::success);
    EXPECT_EQ(seenAtNotify.load(), 10);

    // An empty group notifies at once.
    group.notify(queue, [&] { notified.signal(); });
    EXPECT_EQ(notified.wait(10s), dispatch::WaitResult::success);
}

TEST(Group, LeaveWithoutEnterIsRefused) {
    dispatch::Group group;
    EXPECT_THROW(group.leave(), std::logic_error);
    group.enter();
    group.leave();
    EXPECT_THROW(group.leave(), std::logic_error);
}

TEST(Group, WaitTimesOutInVirtualTime) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    dispatch::Group group;
    group.enter();
    std::atomic<int> result{-1};
    dispatch::Group waiterDone;
    // The waiter runs as dispatch work, so advance() knows it is blocked rather than busy.
    dispatch::global().async(waiterDone, [&] { result = int(group.wait(5s)); });
    clock->advance(4999ms);
    EXPECT_EQ(result.load(), -1);
    clock->advance(1ms);
    waiterDone.wait();
    EXPECT_EQ(result.load(), int(dispatch::WaitResult::timedOut));

    dispatch::global().async(waiterDone, [&] { result = int(group.wait(5s)); });
    clock->advance(1s);
    group.leave();
    waiterDone.wait();
    EXPECT_EQ(result.load(), int(dispatch::WaitResult::success));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(Semaphore, CountsAndTimesOut) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    dispatch::Semaphore semaphore(2);
    EXPECT_EQ(semaphore.wait(dispatch::now()), dispatch::WaitResult::success);
    EXPECT_EQ(semaphore.wait(dispatch::now()), dispatch::WaitResult::success);
    EXPECT_EQ(semaphore.wait(dispatch::now()), dispatch::WaitResult::timedOut);
    EXPECT_FALSE(semaphore.signal());  // nobody waiting
    EXPECT_EQ(semaphore.wait(dispatch::now()), dispatch::WaitResult::success);

    std::atomic<int> result{-1};
    dispatch::Group done;
    dispatch::global().async(done, [&] { result = int(semaphore.wait(2s)); });
    clock->advance(2s);
    done.wait();
    EXPECT_EQ(result.load(), int(dispatch::WaitResult::timedOut));
}

TEST(Semaphore, WaitOnTheRealClockTimesOut) {
    dispatch::Semaphore semaphore;
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(semaphore.wait(50ms), dispatch::WaitResult::timedOut);
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
}
