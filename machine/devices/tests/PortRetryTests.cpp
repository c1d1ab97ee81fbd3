#include <gtest/gtest.h>

#include <vector>

#include "machine/devices/PortRetry.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

class PortRetryTiming : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    dispatch::Queue queue{"port retry test"};
    std::vector<dispatch::Duration> attempts;  // since begin
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> reports;
    dispatch::Time started;

    void begin(PortRetry& retry, std::function<std::vector<uint16_t>(size_t)> failing) {
        started = dispatch::now();
        retry.begin([this, failing] {
            attempts.push_back(dispatch::now() - started);
            return failing(attempts.size());
        }, [this](auto problem, auto previous) { reports.emplace_back(problem, previous); });
        dispatch::settle();
    }
};

TEST_F(PortRetryTiming, RetriesAtOnceThenDoublingToAMinute) {
    PortRetry retry(queue);
    begin(retry, [](size_t) { return std::vector<uint16_t>{8080}; });
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0], 0s);
    clock->advance(5min);
    std::vector<dispatch::Duration> expected = {0s, 5s, 15s, 35s, 75s, 135s, 195s, 255s};
    ASSERT_GE(attempts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(attempts[i], expected[i]) << i;
    // The problem is reported once, not on every attempt.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "Port 8080 can't be forwarded: another program on this computer uses it, or it needs more rights.");
    EXPECT_FALSE(reports[0].second);
}

TEST_F(PortRetryTiming, ReportsTheChangeWhenAPortOpensAndThenStops) {
    PortRetry retry(queue);
    begin(retry, [](size_t attempt) { return attempt < 3 ? std::vector<uint16_t>{9000, 443} : std::vector<uint16_t>{}; });
    clock->advance(10min);
    EXPECT_EQ(attempts.size(), 3u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first,
              "Ports 443 and 9000 can't be forwarded: other programs on this computer use them, or they need more rights.");
    EXPECT_FALSE(reports[1].first);
    EXPECT_EQ(reports[1].second, reports[0].first);
}

TEST_F(PortRetryTiming, PortsBelow1024AreNotRetried) {
    PortRetry retry(queue);
    begin(retry, [](size_t) { return std::vector<uint16_t>{80, 1023}; });
    clock->advance(10min);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(PortRetryTiming, BeginAgainResetsTheDelayAndCancelStopsEverything) {
    PortRetry retry(queue);
    begin(retry, [](size_t) { return std::vector<uint16_t>{8080}; });
    clock->advance(16s);  // attempts at 0, 5 and 15 s: the next waits 20 s
    EXPECT_EQ(attempts.size(), 3u);
    attempts.clear();
    begin(retry, [](size_t) { return std::vector<uint16_t>{8080}; });
    clock->advance(6s);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1], 5s);
    retry.cancel();
    clock->advance(10min);
    EXPECT_EQ(attempts.size(), 2u);
}

TEST(PortRetryText, Lists) {
    EXPECT_FALSE(PortRetry::problemText({}));
    EXPECT_EQ(PortRetry::problemText({3000, 2000, 3000, 1000}),
              "Ports 1000, 2000 and 3000 can't be forwarded: other programs on this computer use them, or they need more "
              "rights.");
}

}  // namespace
}  // namespace brisel
