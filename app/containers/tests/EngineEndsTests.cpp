#include "app/containers/EngineEnds.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace brisel {
namespace {

using Kind = EngineEnds::Decision::Kind;
using Decision = EngineEnds::Decision;

TEST(EngineEnds, RestartsAfterOneFiveThirtyUntilThreeInTwoMinutes) {
    EngineEnds ends;
    double now = 1000;
    ends.started(now);
    now += 10;
    EXPECT_EQ(ends.ended(1, now), (Decision{Kind::restart, 1}));
    ends.started(now += 1);
    EXPECT_EQ(ends.ended(std::nullopt, now += 2), (Decision{Kind::restart, 5}));  // a signal counts too
    ends.started(now += 5);
    EXPECT_EQ(ends.ended(1, now += 2), (Decision{Kind::failing, 0}));  // third within 120 s

    // Spaced so that never three fall within two minutes, each after at most 120 s of running.
    EngineEnds spaced;
    now = 0;
    std::vector<double> delays;
    for (int i = 0; i < 5; ++i) {
        spaced.started(now);
        now += 65;
        Decision decision = spaced.ended(1, now);
        ASSERT_EQ(decision.kind, Kind::restart);
        delays.push_back(decision.delay);
        now += decision.delay;
    }
    EXPECT_EQ(delays, (std::vector<double>{1, 5, 30, 30, 30}));
    // After more than 120 s of running the count starts again.
    spaced.started(now);
    EXPECT_EQ(spaced.ended(1, now + 121), (Decision{Kind::restart, 1}));
}

TEST(EngineEnds, AsksToRestartNormalEndsAndStops) {
    EngineEnds ends;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ends.ended(75, 100 + i), (Decision{Kind::restart, 0}));
    EXPECT_EQ(ends.failuresInARow(), 0);
    EXPECT_EQ(ends.ended(0, 200), (Decision{Kind::stopped, 0}));
    EXPECT_EQ(ends.failuresInARow(), 0);
    ends.stopping();
    EXPECT_EQ(ends.ended(1, 201), (Decision{Kind::silent, 0}));
    ends.ended(1, 202);
    ends.reset();
    ends.started(300);
    EXPECT_EQ(ends.ended(1, 301), (Decision{Kind::restart, 1}));
    EXPECT_EQ(EngineEnds::reason(3, std::nullopt), "exit 3");
    EXPECT_EQ(EngineEnds::reason(std::nullopt, 9), "signal 9");
    EXPECT_EQ(EngineEnds::reason(std::nullopt, std::nullopt), "a Brisel before started it");
}

TEST(EngineEnds, StartTimesTellAReusedPidApart) {
    auto self = processStartTime(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(processStartTime(::getpid()), self);
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(20000);
        ::_exit(0);
    }
    EXPECT_TRUE(processStartTime(child));
    EXPECT_GE(*processStartTime(child), *self);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(processStartTime(child), std::nullopt);
    EXPECT_EQ(processStartTime(0), std::nullopt);
}

}  // namespace
}  // namespace brisel
