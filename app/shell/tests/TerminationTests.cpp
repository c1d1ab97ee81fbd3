#include "app/shell/Termination.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Reply = Termination::Reply;

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<dispatch::VirtualClock>();
        scoped = std::make_unique<dispatch::ScopedClock>(clock);
        auto& n = flow.neighbours;
        n.hubHasActiveRuns = [this] { return hubRuns; };
        n.stopHubRunsAtOnce = [this] { events.push_back("stop runs at once"); hubRuns = false; };
        n.stopHubRuns = [this]() -> dispatch::Task<void> {
            events.push_back("stop runs");
            hubRuns = false;
            co_return;
        };
        n.confirmQuitWithHubRuns = [this] {
            events.push_back("alert");
            return stopAndQuit;
        };
        n.quitCancelled = [this] { events.push_back("quit cancelled"); };
        n.shouldDeferQuit = [this] { return deferForUpdate; };
        n.hasBackgroundWork = [this] { return background; };
        n.closingWork = [this] { return closing; };
        n.stopBackgroundWork = [this]() -> dispatch::Task<void> {
            events.push_back("stop downloads and engine");
            background = false;
            co_return;
        };
        n.replyToTerminate = [this](bool end) { events.push_back(end ? "reply end" : "reply stay"); };
        n.terminateAgain = [this] { events.push_back("quit again"); };
    }
    void settle() {
        for (int i = 0; i < 20; ++i) dispatch::drainMain();
    }
    std::shared_ptr<dispatch::VirtualClock> clock;
    std::unique_ptr<dispatch::ScopedClock> scoped;
    Termination flow;
    std::vector<std::string> events;
    bool hubRuns = false, stopAndQuit = false, deferForUpdate = false, background = false;
    int closing = 0;
};

TEST_F(TerminationTest, NothingToProtectEndsAtOnce) {
    EXPECT_EQ(flow.decide(false), Reply::now);
    EXPECT_TRUE(events.empty());
}

TEST_F(TerminationTest, HubRunsAskTheUserButNeverAtLogout) {
    hubRuns = true;
    EXPECT_EQ(flow.decide(false), Reply::cancel);
    EXPECT_EQ(events, (std::vector<std::string>{"alert", "quit cancelled"}));
    events.clear();
    stopAndQuit = true;
    EXPECT_EQ(flow.decide(false), Reply::later);
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"alert", "stop runs", "reply stay", "quit again"}));
    EXPECT_EQ(flow.decide(false), Reply::now);  // the quit asked again, now without runs

    events.clear();
    hubRuns = true;
    deferForUpdate = true;  // a logout is never deferred for an update either
    EXPECT_EQ(flow.decide(true), Reply::now);
    EXPECT_EQ(events, std::vector<std::string>{"stop runs at once"});
    EXPECT_EQ(flow.decide(false), Reply::cancel);  // an ordinary quit is the update's to finish
}

TEST_F(TerminationTest, ClosingWorkIsWaitedForAtMostTenSeconds) {
    closing = 1;
    background = true;
    EXPECT_EQ(flow.decide(false), Reply::later);
    settle();
    clock->advance(std::chrono::milliseconds(9900));
    settle();
    EXPECT_TRUE(events.empty());
    for (int i = 0; i < 3; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        settle();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"stop downloads and engine", "reply end"}));

    events.clear();
    closing = 1;
    background = false;
    EXPECT_EQ(flow.decide(false), Reply::later);
    settle();
    closing = 0;  // the tab finished closing
    clock->advance(std::chrono::milliseconds(100));
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"reply end"});
}

}  // namespace
}  // namespace brisel
