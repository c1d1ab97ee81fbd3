#include "machine/app/SetupMask.h"

#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SetupMaskTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    void pass(dispatch::Duration duration) {
        clock->advance(duration);
        dispatch::settle();
    }
};

TEST_F(SetupMaskTest, TheEstimateRestartsOnANewTitleOrProgressThatWentBack) {
    SetupEstimate estimate;
    estimate.update("Installing", 0.2);
    auto first = estimate.start;
    pass(10s);
    estimate.update("Installing", 0.3);
    EXPECT_EQ(estimate.start, first);  // higher: the earlier start stays
    estimate.update("Installing", 0.1);
    EXPECT_EQ(estimate.start->second, 0.1);  // lower: restarted there
    EXPECT_NE(estimate.start->first, first->first);
    estimate.update("Configuring", 0.5);
    EXPECT_EQ(estimate.title, "Configuring");
    EXPECT_EQ(estimate.start->second, 0.5);
    estimate.update("Configuring", std::nullopt);
    EXPECT_FALSE(estimate.start);
    EXPECT_EQ(estimate.title, "Configuring");
}

TEST_F(SetupMaskTest, TheTimeLeftSentence) {
    const std::string plain = "Sit back, Brisel is getting “Win” ready for you.";
    const struct {
        const char* name;
        double start;
        int seconds;
        std::optional<double> fraction;
        std::string sentence;
    } cases[] = {
        {"9 minutes", 0.2, 300, 0.5, "Sit back, Brisel is getting “Win” ready for you in about 9 minutes."},
        {"4 minutes", 0.1, 120, 0.4, "Sit back, Brisel is getting “Win” ready for you in about 4 minutes."},
        {"under a minute", 0.1, 600, 0.95, "Sit back, Brisel is getting “Win” ready for you in less than a minute."},
        {"29 seconds", 0.2, 29, 0.5, plain},
        {"gain of 0.02", 0.2, 300, 0.22, plain},
        {"done", 0.2, 300, 1.0, plain},
        {"no fraction", 0.2, 300, std::nullopt, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupEstimate estimate;
        estimate.update("Installing", c.start);
        EXPECT_EQ(estimate.sentence("Win", c.fraction, dispatch::continuousNow() + std::chrono::seconds(c.seconds)),
                  c.sentence);
    }
}

class SetupWatchTest : public SetupMaskTest {
protected:
    testing::TemporaryFolder folder;
    fs::path disk = folder.path() / "disk.qcow2";
    std::shared_ptr<SetupWatch> watch = std::make_shared<SetupWatch>();
    bool keep = true;
    bool measure = true;
    int stalls = 0;
    void grow(uint64_t bytes) {
        int fd = open(disk.c_str(), O_WRONLY | O_CREAT, 0644);
        off_t end = lseek(fd, 0, SEEK_END);
        ASSERT_EQ(posix_fallocate(fd, end, off_t(bytes)), 0);
        close(fd);
    }
    void startWatch() {
        watch->start(disk, [this] { return keep; }, [this] { return measure; }, [this] { ++stalls; });
        dispatch::settle();
    }
};

TEST_F(SetupWatchTest, ADiskThatDoesNotGrowStallsAtTheTwentiethMeasuredPeriod) {
    startWatch();
    pass(15s * 10);
    measure = false;  // paused: these periods do not count
    pass(15s * 30);
    measure = true;
    pass(15s * 9);
    EXPECT_EQ(stalls, 0);
    EXPECT_TRUE(watch->isRunning());
    pass(15s);
    EXPECT_EQ(stalls, 1);
    EXPECT_FALSE(watch->isRunning());
    startWatch();  // a new start runs again once the watch has ended
    EXPECT_TRUE(watch->isRunning());
}

TEST_F(SetupWatchTest, GrowthCountsFromTheBaselineNotPerPeriod) {
    grow(4096);
    startWatch();
    pass(15s * 18);  // 270 idle seconds
    grow(10'000'000);
    pass(15s);  // 285: 10 MB since the baseline is not enough
    grow(7'000'000);
    pass(15s);  // 17 MB since the baseline: reset
    pass(15s * 19);
    EXPECT_EQ(stalls, 0);
    pass(15s);
    EXPECT_EQ(stalls, 1);
}

TEST_F(SetupWatchTest, ASecondStartChangesNothingAndCancelOrKeepWatchingEndIt) {
    startWatch();
    int otherStalls = 0;
    watch->start(disk, [] { return true; }, [] { return true; }, [&] { ++otherStalls; });
    pass(15s * 20);
    EXPECT_EQ(stalls, 1);
    EXPECT_EQ(otherStalls, 0);

    startWatch();
    watch->cancel();
    EXPECT_FALSE(watch->isRunning());
    startWatch();  // the cancelled run's end must not clear this one
    pass(15s);
    EXPECT_TRUE(watch->isRunning());
    keep = false;
    pass(15s);
    EXPECT_FALSE(watch->isRunning());
    EXPECT_EQ(stalls, 1);
}

}  // namespace
}  // namespace brisel
