#include "app/containers/ContainerChild.h"
#include "app/containers/tests/TestWaiting.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using End = ContainerChild::End;

// Engines of the test's own, each a shell that ends with the next exit code of the script (or runs
// until signalled); the restarts' delays run on a virtual clock.
class ContainerChildTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::shared_ptr<ContainerChild> child = ContainerChild::make(ContainerPaths{"/tmp/brisel-child-test"});
    std::vector<std::string> scripts;  // one per start; the last one repeats
    size_t spawns = 0;
    std::vector<End> ends;
    std::vector<std::string> lines;

    void SetUp() override {
        child->launch = [this] {
            const std::string script = scripts[std::min(spawns, scripts.size() - 1)];
            ++spawns;
            return dispatch::ChildProcess::start({"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, {}, {}, {}, {}});
        };
        child->onEnd = [this](End end) { ends.push_back(end); };
        child->log = [this](const std::string& line) { lines.push_back(line); };
    }
    // The exits are real: they are waited for in real time, the main queue's work run meanwhile.
    static bool settleUntil(const std::function<bool()>& done) { return testing::settleUntil(done); }
};

TEST_F(ContainerChildTest, CrashesRestartAfterOneAndFiveSecondsThenItStaysStopped) {
    scripts = {"exit 1"};
    child->start();
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends.back(), End::restarting);
    clock->advance(999ms);
    EXPECT_EQ(spawns, 1u);
    clock->advance(1ms);
    EXPECT_EQ(spawns, 2u);
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 2; }));
    clock->advance(4s);
    EXPECT_EQ(spawns, 2u);
    clock->advance(1s);
    EXPECT_EQ(spawns, 3u);
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 3; }));
    EXPECT_EQ(ends, (std::vector<End>{End::restarting, End::restarting, End::failing}));
    clock->advance(60s);
    EXPECT_EQ(spawns, 3u);
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(lines.back(), "Containers: the engine ended three times within 2 minutes: it stays stopped until Try Again");

    // Try Again starts afresh.
    scripts = {"exit 0"};
    child->start();
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 4; }));
    EXPECT_EQ(ends.back(), End::stopped);
}

TEST_F(ContainerChildTest, AnEngineAskingToRestartComesBackAtOnce) {
    scripts = {"exit 75", "exit 75", "exit 75", "exit 75", "exec sleep 30"};
    child->start();
    ASSERT_TRUE(settleUntil([&] { return spawns == 5 && child->isRunning(); }));
    EXPECT_EQ(ends, std::vector<End>(4, End::restarting));
    bool stopped = false;
    child->stop([&] { stopped = true; });
    ASSERT_TRUE(settleUntil([&] { return stopped; }));
    EXPECT_EQ(ends.size(), 4u);  // an end during a stop is silent
}

TEST_F(ContainerChildTest, AnEngineThatIgnoresTerminationIsKilledThirtySecondsLater) {
    scripts = {"trap '' TERM; while :; do sleep 0.05; done"};
    child->start();
    ASSERT_TRUE(child->isRunning());
    std::this_thread::sleep_for(100ms);  // the trap is set
    bool stopped = false;
    child->stop([&] { stopped = true; });
    clock->advance(29s);
    dispatch::settle();
    std::this_thread::sleep_for(100ms);  // a real signal would have landed by now
    dispatch::settle();
    EXPECT_FALSE(stopped);
    clock->advance(1s);
    ASSERT_TRUE(settleUntil([&] { return stopped; }));
    EXPECT_TRUE(ends.empty());
    EXPECT_FALSE(child->isRunning());
}

TEST_F(ContainerChildTest, AnAdoptedEngineIsWatchedAndItsEndCounted) {
    child->adopt(999999999);  // no such process
    EXPECT_FALSE(child->isRunning());
    auto earlier = dispatch::ChildProcess::start({"/bin/sh", {"-c", "exec sleep 30"}, {"PATH=/usr/bin:/bin"}, {}, {}, {}, {}});
    child->adopt(earlier.pid());
    EXPECT_TRUE(child->isRunning());
    child->adopt(::getpid());  // one is watched already: nothing
    EXPECT_EQ(child->pid(), earlier.pid());
    scripts = {"exec sleep 30"};
    earlier.sendSignal(SIGKILL);
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends[0], End::restarting);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Containers: the engine, process " + std::to_string(earlier.pid()) + ", ended (a Brisel before started it)"),
              lines.end());
    clock->advance(1s);
    EXPECT_EQ(spawns, 1u);
    bool stopped = false;
    child->stop([&] { stopped = true; });
    ASSERT_TRUE(settleUntil([&] { return stopped; }));
}

TEST_F(ContainerChildTest, StoppingWithNothingRunningCallsOffARestart) {
    scripts = {"exit 1"};
    child->start();
    ASSERT_TRUE(settleUntil([&] { return ends.size() == 1; }));
    bool stopped = false;
    child->stop([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    clock->advance(10s);
    EXPECT_EQ(spawns, 1u);
}

}  // namespace
}  // namespace brisel
