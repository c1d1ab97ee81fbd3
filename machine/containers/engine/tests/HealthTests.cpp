// The health record's rules: results kept, the failure streak, the start period, and durations.
#include "machine/containers/engine/HealthState.h"

#include <gtest/gtest.h>

namespace brisel::containers {
namespace {

TEST(HealthState, StreaksStartPeriodAndTheLastFiveResults) {
    HealthState health;
    health.current = "starting";
    // Failures inside the start period leave everything as it was.
    EXPECT_EQ(health.record({{"ExitCode", 1}}, 1, false, 3), "starting");
    EXPECT_EQ(health.current, "starting");
    EXPECT_EQ(health.failingStreak, 0);
    health.record({{"ExitCode", 1}}, 1, true, 3);
    health.record({{"ExitCode", 1}}, 1, true, 3);
    EXPECT_EQ(health.current, "starting") << "two of three retries";
    EXPECT_EQ(health.record({{"ExitCode", 1}}, 1, true, 3), "starting");
    EXPECT_EQ(health.current, "unhealthy");
    EXPECT_EQ(health.record({{"ExitCode", 0}}, 0, true, 3), "unhealthy");
    EXPECT_EQ(health.current, "healthy");
    EXPECT_EQ(health.failingStreak, 0);
    for (int pass = 0; pass < 2; ++pass) health.record({{"ExitCode", 10 + pass}}, 10 + pass, true, 3);
    ASSERT_EQ(health.history.size(), 5u) << "seven results, the last five kept";
    EXPECT_EQ(health.history.front()["ExitCode"], 1);
    EXPECT_EQ(health.history.back()["ExitCode"], 11);
    EXPECT_EQ((*health.document())["Status"], "healthy");
    health.current.clear();
    EXPECT_FALSE(health.document()) << "no check, no Health object";
}

TEST(HealthState, Durations) {
    nlohmann::json settings = {{"Interval", 1500000000}, {"Timeout", 0}, {"StartPeriod", -5}, {"StartInterval", "1s"}};
    EXPECT_DOUBLE_EQ(healthcheckSeconds("Interval", settings, 30), 1.5);
    EXPECT_DOUBLE_EQ(healthcheckSeconds("Timeout", settings, 30), 30);
    EXPECT_DOUBLE_EQ(healthcheckSeconds("StartPeriod", settings, 0), 0);
    EXPECT_DOUBLE_EQ(healthcheckSeconds("StartInterval", settings, 5), 5);
    EXPECT_DOUBLE_EQ(healthcheckSeconds("Retries", settings, 3), 3);
}

}  // namespace
}  // namespace brisel::containers
