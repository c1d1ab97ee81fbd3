#include "machine/app/SessionConveniences.h"

#include "machine/app/tests/FakeVMSession.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/dispatch/tests/MainPump.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

TEST(DroppedPaths, OnlyAnArrayOfTextsAndOnlyAbsolutePaths) {
    const struct {
        const char* name;
        std::optional<std::string> argument;
        Paths paths;
    } cases[] = {
        {"none", std::nullopt, {}},
        {"two files in order", R"(["/home/a/b.txt", "/tmp/dir/"])", {"/home/a/b.txt", "/tmp/dir/"}},
        {"relative paths are left out", R"(["notes.txt", "/etc/hosts", "../x"])", {"/etc/hosts"}},
        {"not an array", R"({"a": "/x"})", {}},
        {"an array with a number", R"(["/x", 3])", {}},
        {"not JSON", "[\"/x\"", {}},
        {"not UTF-8", "[\"/\xff\"]", {}},
        {"empty array", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDroppedPaths(c.argument), c.paths);
    }
}

class Window final : public SessionWindow {
public:
    bool visible = true;
    bool fullScreen = false;
    int closes = 0;
    int toggles = 0;
    bool isVisible() const override { return visible; }
    bool isFullScreen() const override { return fullScreen; }
    void toggleFullScreen() override { ++toggles; fullScreen = !fullScreen; }
    void close() override { ++closes; visible = false; }
};

TEST(SessionConveniences, DefaultFormsAndFullScreen) {
    testing::FakeVMSession session;
    sendReport(session);
    dispatch::spawn(dispatch::main(), forceStop(session));
    dispatch::spawn(dispatch::main(), takeSnapshot(session, "Before"));
    dispatch::testing::pumpMainUntil([&] { return session.calls.size() == 3; });
    EXPECT_EQ(session.calls, (std::vector<std::string>{"report", "forceStop finishing", "takeSnapshot Before"}));

    Window window;
    enterFullScreen(window);
    enterFullScreen(window);  // already in full screen
    window.visible = false;
    window.fullScreen = false;
    enterFullScreen(window);  // not visible
    EXPECT_EQ(window.toggles, 1);
}

TEST(SessionConveniences, OverlappingAgentWorkIsCounted) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    auto session = std::make_shared<testing::FakeVMSession>();
    auto work = [](dispatch::Duration length) -> dispatch::Task<void> { co_await dispatch::sleep(length); };
    auto failing = []() -> dispatch::Task<void> {
        co_await dispatch::sleep(3s);
        throw std::runtime_error("failed");
    };
    bool failed = false;
    dispatch::spawn(dispatch::main(), withAgentCommand(session, true, work(1s)));
    dispatch::spawn(dispatch::main(), withAgentCommand(session, true, failing()),
                    [&](dispatch::Result<void> result) { failed = bool(result.error()); });
    dispatch::spawn(dispatch::main(), withAgentCommand(session, false, work(2s)));
    dispatch::settle();
    EXPECT_EQ(session->agentCommands, 2);
    clock->advance(1s);
    dispatch::settle();
    EXPECT_EQ(session->agentCommands, 1);
    clock->advance(2s);
    dispatch::settle();
    EXPECT_EQ(session->agentCommands, 0);
    EXPECT_TRUE(failed);
}

class PauseBeforeCloseTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    int terminations = 0;
    std::shared_ptr<PauseBeforeClose> pauser = std::make_shared<PauseBeforeClose>([this] { ++terminations; });
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<testing::FakeVMSession> session = std::make_shared<testing::FakeVMSession>();
    void pass(dispatch::Duration duration) {
        clock->advance(duration);
        dispatch::settle();
    }
};

TEST_F(PauseBeforeCloseTest, ARunningMachinePausesThenClosesAndQuitsAfterTheWait) {
    session->currentStatus = MachineStatus::running;
    EXPECT_FALSE(pauser->shouldClose(window, session));
    dispatch::settle();
    EXPECT_TRUE(pauser->pausing());
    EXPECT_EQ(session->calls, std::vector<std::string>{"pause"});
    EXPECT_FALSE(pauser->shouldClose(window, session));  // pressing close again does nothing
    pass(440ms);
    EXPECT_EQ(window->closes, 0);
    EXPECT_EQ(terminations, 0);
    pass(10ms);
    EXPECT_FALSE(pauser->pausing());
    EXPECT_EQ(window->closes, 1);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(session->calls, std::vector<std::string>{"pause"});
}

TEST_F(PauseBeforeCloseTest, APauseThatDidNotTakeKeepsTheWindow) {
    session->currentStatus = MachineStatus::running;
    session->pauseTakes = false;
    EXPECT_FALSE(pauser->shouldClose(window, session));
    pass(1s);
    EXPECT_FALSE(pauser->pausing());
    EXPECT_EQ(window->closes, 0);
    EXPECT_EQ(terminations, 0);
}

TEST_F(PauseBeforeCloseTest, OtherStatesDecideAtOnce) {
    const struct {
        const char* name;
        MachineStatus status;
        bool pausable;
        bool closes;
        bool quits;
    } cases[] = {
        {"paused quits at once", MachineStatus::paused, true, true, true},
        {"saving quits at once", MachineStatus::saving, true, true, true},
        {"stopped just closes", MachineStatus::stopped, true, true, false},
        {"suspended just closes", MachineStatus::suspended, true, true, false},
        {"running but unpausable just closes", MachineStatus::running, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        terminations = 0;
        session->calls.clear();
        session->currentStatus = c.status;
        session->pausable = c.pausable;
        EXPECT_EQ(pauser->shouldClose(window, session), c.closes);
        dispatch::settle();
        EXPECT_EQ(terminations, c.quits ? 1 : 0);
        EXPECT_TRUE(session->calls.empty());
    }
    EXPECT_TRUE(pauser->shouldClose(window, nullptr));
}

}  // namespace
}  // namespace brisel
