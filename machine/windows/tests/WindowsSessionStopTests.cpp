// Ending a Windows machine from outside: politely through the tools, by the power button, or by
// turning it off; and the restart an agent inside Windows asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "foundation/tests/TestSupport.h"
#include "hypervisor/engine/StopReason.h"
#include "hypervisor/engine/VirtualMachine.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "machine/windows/WindowsClipboard.h"
#include "machine/windows/WindowsSession.h"
#include "machine/windows/WindowsWindowController.h"
#include "machine/windows/tests/FakeGuestPort.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;
using testing::writeWhole;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SessionAround {
public:
    TemporaryFolder folder;
    MachineConfig config;
    std::vector<MachineReport> reports;
    std::vector<std::string> dropped;
    std::shared_ptr<WindowsSession> session;

    SessionAround() {
        config.id = UUID::parse("6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F").value();
        config.name = "Windows 11";
        config.guest = GuestOS::windows;
        config.memorySize = 64 << 20;
        config.cpuCount = 1;
    }
    void make() {
        dropped.clear();
        writeWhole(folder / "config.json", config.encode());
        BaseImage base;
        base.folder = folder.path();
        session = WindowsSession::make(folder.path(), base, [this](const MachineReport& report) { reports.push_back(report); });
        session->dropLeftCommand = [this](const std::string& reason) { dropped.push_back(reason); };
    }
    korvane::VirtualMachine::Configuration machineConfiguration(const std::string& guest) {
        auto configuration = session->machineConfiguration(session->planStart(std::nullopt),
                                                           std::string(KORVANE_GUESTS) + "/" + guest + ".bin", std::nullopt);
        configuration.memorySize = 64 << 20;
        configuration.cpuCount = 1;
        return configuration;
    }
};

class WindowsStopTest : public ::testing::Test, public SessionAround {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::shared_ptr<korvane::VirtualMachine> machine;
    std::unique_ptr<FakeGuestPort> tools;

    void SetUp() override { make(); }
    void TearDown() override {
        if (session->clipboard) session->clipboard->stop();
        dispatch::settle();
    }

    // A machine that is built but never runs; its tools speak through a fake port on its channel.
    void attachMachine(bool toolsSayHello, bool legacy, const std::string& features = {}) {
        machine = korvane::VirtualMachine::make(machineConfiguration("counter"));
        tools = std::make_unique<FakeGuestPort>(machine->agent());
        session->virtualMachine = machine;
        session->clipboard = WindowsClipboard::make(machine->agent(), nullptr, folder.path().string());
        if (toolsSayHello) {
            tools->say("hello 0.77");
            if (!features.empty()) tools->say("features " + features);
        }
        machine->agent()->setLegacyAgent(legacy);
        session->setStatus(MachineStatus::running);
        reports.clear();
    }

    // Runs a task on the main queue in virtual time, a tenth of a second at a time, up to `limit`.
    template <class T>
    std::optional<dispatch::Result<T>> run(dispatch::Task<T> task, dispatch::Duration limit = 1s,
                                           std::function<void()> everyStep = {}) {
        std::optional<dispatch::Result<T>> outcome;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> result) { outcome = result; });
        dispatch::settle();
        for (dispatch::Duration passed{}; !outcome && passed < limit; passed += 100ms) {
            if (everyStep) everyStep();
            clock->advance(100ms);
            dispatch::settle();
        }
        return outcome;
    }
};

// The polite stop takes the tools' way only when they can take the line, wakes a paused machine first
// and lets a machine at its disk limit write while it ends.
TEST_F(WindowsStopTest, StopShutsDownThroughTheToolsOrPressesThePowerButton) {
    struct Case {
        const char* name;
        bool hello;
        bool legacy;
        bool paused;
        bool atLimit;
        bool shutdownLine;
    };
    const std::vector<Case> cases = {
        {"tools connected", true, false, false, false, true},
        {"no tools", false, false, false, false, false},
        {"legacy tools", true, true, false, false, false},
        {"paused with tools", true, false, true, false, true},
        {"at the disk limit", true, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attachMachine(c.hello, c.legacy);
        if (c.paused) session->setStatus(MachineStatus::paused);
        if (c.atLimit) session->diskUsage = session->config().diskLimit;
        tools->heard();

        ASSERT_TRUE(run(session->stop()));

        EXPECT_EQ(contains(tools->heard(), "shutdown"), c.shutdownLine);
        EXPECT_EQ(session->status(), MachineStatus::running);
        EXPECT_EQ(session->endsPastDiskLimit, c.atLimit);
        EXPECT_EQ(dropped, std::vector<std::string>{"Windows was shut down from outside."});
        // Nothing presses or asks again later.
        clock->advance(120s);
        dispatch::settle();
        EXPECT_FALSE(contains(tools->heard(), "shutdown"));
        EXPECT_EQ(session->virtualMachine, machine);
        session->clipboard->stop();
    }
}

// A stop asked while the machine starts acts on the machine the start made, once it runs.
TEST_F(WindowsStopTest, StopWaitsForAStartUnderWay) {
    attachMachine(true, false);
    session->setStatus(MachineStatus::starting);
    tools->heard();
    int steps = 0;
    auto outcome = run(session->stop(), 2s, [&] {
        if (++steps == 5) {
            EXPECT_TRUE(tools->heard().empty());
            session->setStatus(MachineStatus::running);
        }
    });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(contains(tools->heard(), "shutdown"));
}

// A bounded stop answers whether the machine went within the limit, and leaves one that did not.
TEST_F(WindowsStopTest, StopAndWaitAnswersWhetherTheMachineWentInTime) {
    attachMachine(true, false);
    auto ignored = run(session->stopAndWait(90s), 100s);
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(ignored->value());
    EXPECT_EQ(session->virtualMachine, machine);
    EXPECT_EQ(session->status(), MachineStatus::running);

    // Windows ends after 10 s: the answer comes then, not at the limit.
    dispatch::Time began = dispatch::now();
    dispatch::main().asyncAfter(10s, [this] { session->virtualMachine.reset(); });
    auto went = run(session->stopAndWait(90s), 100s);
    ASSERT_TRUE(went);
    EXPECT_TRUE(went->value());
    EXPECT_LT(dispatch::now() - began, 11s);

    session->setStatus(MachineStatus::stopped);
    auto stopped = run(session->stopAndWait(90s));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->value());
}

// An agent inside Windows may restart it only through tools that can.
TEST_F(WindowsStopTest, AnAgentsRestartNeedsToolsThatCanRestart) {
    struct Case {
        const char* name;
        bool hello;
        bool legacy;
        const char* features;
        MachineStatus status;
        bool restarts;
    };
    const std::vector<Case> cases = {
        {"tools that restart", true, false, "restart", MachineStatus::running, true},
        {"tools without restart", true, false, "drop", MachineStatus::running, false},
        {"legacy tools", true, true, "restart", MachineStatus::running, false},
        {"no tools", false, false, "", MachineStatus::running, false},
        {"paused", true, false, "restart", MachineStatus::paused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attachMachine(c.hello, c.legacy, c.features);
        session->setStatus(c.status);
        tools->heard();
        EXPECT_EQ(session->agentRestartProblem(),
                  c.restarts ? std::nullopt : std::optional<std::string>(WindowsSession::agentRestartRefusal));
        session->agentRestart();
        EXPECT_EQ(contains(tools->heard(), "restart"), c.restarts);
        EXPECT_TRUE(dropped.empty());
        session->clipboard->stop();
    }
}

TEST_F(WindowsStopTest, ForceStopWithoutAMachineDoesNothing) {
    session->setStatus(MachineStatus::running);
    reports.clear();
    ASSERT_TRUE(run(session->forceStop(true)));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_TRUE(dropped.empty());
    EXPECT_TRUE(reports.empty());
}

class FakeWindow final : public WindowsWindowController {
public:
    bool visible = false;
    bool isVisible() const override { return visible; }
    bool isFullScreen() const override { return false; }
    void orderOut() override { visible = false; }
    void show(bool) override { visible = true; }
};

// Turning off a machine that really runs: stopping at once, stopped only once Korvane has reported
// the stop and the run is torn down, then the process ends as no window shows the machine.
TEST(WindowsForceStop, TurnsARunningMachineOffAndTearsTheRunDown) {
    SessionAround around;
    around.make();
    auto& session = around.session;
    korvane::QCOW2Disk::create((around.folder / "disk.qcow2").string(), 64 << 20);
    auto machine = korvane::VirtualMachine::make(around.machineConfiguration("counter"));
    int usualStops = 0;
    machine->onStop = [&](const korvane::StopReason&) { ++usualStops; };
    machine->prepare();
    machine->start();
    session->virtualMachine = machine;
    session->setStatus(MachineStatus::running);
    int finished = 0;
    session->onFinish = [&] { ++finished; };
    around.reports.clear();

    std::optional<dispatch::Result<void>> outcome;
    dispatch::spawn(dispatch::main(), session->forceStop(true), [&](dispatch::Result<void> result) { outcome = result; });
    dispatch::drainMain();
    EXPECT_EQ(session->status(), outcome ? MachineStatus::stopped : MachineStatus::stopping);
    for (int i = 0; i < 30000 && !outcome; ++i)
        if (!dispatch::drainMain()) ::usleep(1000);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded());

    EXPECT_EQ(machine->state(), korvane::VirtualMachine::State::stopped);
    EXPECT_EQ(usualStops, 0);
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_FALSE(session->virtualMachine);
    EXPECT_EQ(around.dropped, std::vector<std::string>{"Windows was turned off from outside."});
    ASSERT_GE(around.reports.size(), 2u);
    EXPECT_EQ(around.reports.front().status, MachineStatus::stopping);
    EXPECT_EQ(around.reports.back().status, MachineStatus::stopped);
    EXPECT_EQ(finished, 1);
}

// With its window shown the process stays on the stopped machine; a turn-off for a reset never ends it.
TEST(WindowsForceStop, TheProcessStaysWhileTheWindowShowsOrTheStopIsNotFinishing) {
    for (bool finishing : {true, false}) {
        SessionAround around;
        around.make();
        auto& session = around.session;
        korvane::QCOW2Disk::create((around.folder / "disk.qcow2").string(), 64 << 20);
        auto machine = korvane::VirtualMachine::make(around.machineConfiguration("counter"));
        machine->prepare();
        machine->start();
        session->virtualMachine = machine;
        session->setStatus(MachineStatus::running);
        auto window = std::make_shared<FakeWindow>();
        window->visible = finishing;
        session->window = window;
        int finished = 0;
        session->onFinish = [&] { ++finished; };

        std::optional<dispatch::Result<void>> outcome;
        dispatch::spawn(dispatch::main(), session->forceStop(finishing), [&](dispatch::Result<void> result) { outcome = result; });
        for (int i = 0; i < 30000 && !outcome; ++i)
            if (!dispatch::drainMain()) ::usleep(1000);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(session->status(), MachineStatus::stopped);
        EXPECT_EQ(finished, 0);
    }
}

}  // namespace
}  // namespace brisel
