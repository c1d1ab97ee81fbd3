#include "platform/dispatch/TimerSource.h"

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

class VirtualTimer : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    dispatch::Queue queue{"test timers"};
};

}  // namespace

TEST_F(VirtualTimer, OneShotFiresWithinItsLeewayAndOnce) {
    const struct {
        const char* name;
        dispatch::Duration delay;
        dispatch::Duration leeway;
    } cases[] = {
        {"exact", 100ms, 0ms},
        {"with leeway", 100ms, 50ms},
        {"long", 120s, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch::TimerSource timer(queue);
        std::vector<dispatch::Time> firedAt;
        std::mutex mutex;
        timer.setEventHandler([&] {
            std::lock_guard lock(mutex);
            firedAt.push_back(dispatch::now());
        });
        dispatch::Time deadline = dispatch::now() + c.delay;
        timer.schedule(deadline, std::nullopt, c.leeway);
        timer.resume();
        clock->advanceTo(deadline - 1ns);
        EXPECT_TRUE(firedAt.empty());
        clock->advanceTo(deadline + c.leeway);
        ASSERT_EQ(firedAt.size(), 1u);
        EXPECT_GE(firedAt[0], deadline);
        EXPECT_LE(firedAt[0], deadline + c.leeway);
        clock->advance(10 * c.delay);
        EXPECT_EQ(firedAt.size(), 1u);
    }
}

TEST_F(VirtualTimer, RepeatingFiresEveryIntervalUntilCancelled) {
    dispatch::TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { fired += int(timer.data()); });
    timer.schedule(100ms, 100ms);
    timer.resume();
    clock->advance(1s);
    EXPECT_EQ(fired.load(), 10);
    timer.cancel();
    clock->advance(1s);
    EXPECT_EQ(fired.load(), 10);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(VirtualTimer, SuspendedTimerMergesItsFirings) {
    dispatch::TimerSource timer(queue);
    std::vector<uint64_t> calls;
    timer.setEventHandler([&] { calls.push_back(timer.data()); });
    timer.schedule(1s, 1s);
    timer.resume();
    clock->advance(1s);
    timer.suspend();
    clock->advance(3s);
    EXPECT_EQ(calls, (std::vector<uint64_t>{1}));
    timer.resume();
    dispatch::settle();
    EXPECT_EQ(calls, (std::vector<uint64_t>{1, 3}));
}

TEST_F(VirtualTimer, SchedulingAgainReplacesTheDeadline) {
    dispatch::TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    timer.schedule(1s);
    timer.resume();
    clock->advance(500ms);
    timer.schedule(1s);  // now due 1.5 s after the start
    clock->advance(600ms);
    EXPECT_EQ(fired.load(), 0);
    clock->advance(400ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(VirtualTimer, NotResumedNeverFires) {
    dispatch::TimerSource timer(queue);
    std::atomic<int> fired{0};
    timer.setEventHandler([&] { ++fired; });
    timer.schedule(1s);
    clock->advance(5s);
    EXPECT_EQ(fired.load(), 0);
}

TEST(RealTimer, FiresOnTheRealClock) {
    dispatch::TimerSource timer(dispatch::global());
    dispatch::Semaphore fired;
    std::atomic<int64_t> lateness{-1};
    dispatch::Time deadline = dispatch::now() + 50ms;
    timer.setEventHandler([&] {
        lateness = (dispatch::now() - deadline).count();
        fired.signal();
    });
    timer.schedule(deadline, std::nullopt, 10ms);
    timer.resume();
    ASSERT_EQ(fired.wait(10s), dispatch::WaitResult::success);
    EXPECT_GE(lateness.load(), 0);
    EXPECT_LT(dispatch::Duration(lateness.load()), 2s);  // generous: a loaded machine is slow
}
