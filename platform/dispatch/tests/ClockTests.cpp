#include "platform/dispatch/Clock.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

TEST(Clock, RealClockKeepsBothTimeLines) {
    auto clock = dispatch::realClock();
    dispatch::Time first = clock->uptime();
    dispatch::ContinuousTime continuous = clock->continuous();
    EXPECT_GE(clock->uptime(), first);
    // Continuous time counts the machine's sleeps as well, so it is never behind uptime.
    EXPECT_GE(continuous.time_since_epoch() + 1ms, first.time_since_epoch());
}

TEST(Clock, ScopedClockInstallsAndRestores) {
    auto before = dispatch::currentClock();
    {
        auto clock = std::make_shared<dispatch::VirtualClock>(dispatch::Time(100s));
        dispatch::ScopedClock installed(clock);
        EXPECT_EQ(dispatch::currentClock(), clock);
        EXPECT_EQ(dispatch::now(), dispatch::Time(100s));
        clock->advance(5s);
        EXPECT_EQ(dispatch::now(), dispatch::Time(105s));
    }
    EXPECT_EQ(dispatch::currentClock(), before);
}

TEST(Clock, VirtualSleepMovesOnlyContinuousTime) {
    auto clock = std::make_shared<dispatch::VirtualClock>(dispatch::Time(100s));
    dispatch::ScopedClock installed(clock);
    std::atomic<bool> fired{false};
    dispatch::global().asyncAfter(1s, [&] { fired = true; });
    clock->sleepSystem(1h);
    dispatch::settle();
    EXPECT_EQ(dispatch::now(), dispatch::Time(100s));
    EXPECT_EQ(dispatch::continuousNow(), dispatch::ContinuousTime(100s + 1h));
    EXPECT_FALSE(fired);  // timers run on uptime, which stood still
    EXPECT_EQ(clock->nextDeadline(), dispatch::Time(101s));
    clock->advance(1s);
    EXPECT_TRUE(fired);
    EXPECT_EQ(clock->nextDeadline(), std::nullopt);
}

TEST(Clock, CancelledTimerNeverFires) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    std::atomic<int> fired{0};
    auto id = clock->schedule(clock->uptime() + 1s, 0ns, [&] { ++fired; });
    EXPECT_TRUE(clock->cancel(id));
    EXPECT_FALSE(clock->cancel(id));
    clock->advance(2s);
    EXPECT_EQ(fired.load(), 0);
}
