// Running a Windows machine on Korvane: starting it, and ending it from outside politely through the
// tools, by the power button or by turning it off; and the restart an agent inside Windows asks for.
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
#include "machine/windows/WindowsSignIn.h"
#include "machine/windows/WindowsWindowController.h"
#include "machine/windows/tests/FakeGuestPort.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/files/Files.h"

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

// A restart goes through tools that can restart; otherwise Windows is shut down to start again, and
// one that does not end within 90 s is left running with nothing started.
TEST_F(WindowsStopTest, RestartThroughTheToolsOrByShuttingDown) {
    struct Case {
        const char* name;
        bool hello;
        const char* features;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"tools that restart", true, "restart", "restart"},
        {"tools without restart", true, "drop", "shutdown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        attachMachine(c.hello, false, c.features);
        tools->heard();
        auto ended = run(session->restart(), 100s);
        ASSERT_TRUE(ended);
        auto heard = tools->heard();
        EXPECT_TRUE(contains(heard, c.line));
        EXPECT_EQ(heard.size(), 1u);
        ASSERT_FALSE(dropped.empty());
        EXPECT_EQ(dropped.front(), "Windows was restarted from outside.");
        EXPECT_FALSE(session->isRestartingToApply);
        EXPECT_EQ(session->virtualMachine, machine);
        EXPECT_EQ(session->status(), MachineStatus::running);
        session->clipboard->stop();
    }
}

TEST_F(WindowsStopTest, RestartOfAStoppedMachineDoesNothing) {
    ASSERT_TRUE(run(session->restart()));
    ASSERT_TRUE(run(session->restartToApply()));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_TRUE(dropped.empty());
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


// Runs a task on the main queue in real time, as a machine that really runs needs.
void runOnMain(dispatch::Task<void> task) {
    std::optional<dispatch::Result<void>> outcome;
    dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void> result) { outcome = result; });
    for (int i = 0; i < 60000 && !outcome; ++i)
        if (!dispatch::drainMain()) ::usleep(1000);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->succeeded());
}

std::vector<MachineStatus> statuses(const std::vector<MachineReport>& reports) {
    std::vector<MachineStatus> seen;
    for (const auto& report : reports)
        if (seen.empty() || seen.back() != report.status) seen.push_back(report.status);
    return seen;
}

class WindowsStartRunTest : public ::testing::Test, public SessionAround {
protected:
    int finished = 0;
    void SetUp() override {
        korvane::QCOW2Disk::create((folder / "disk.qcow2").string(), 64 << 20);
    }
    void makeSession(const std::string& guest = "counter") {
        make();
        session->firmware = std::string(KORVANE_GUESTS) + "/" + guest + ".bin";
        finished = 0;
        session->onFinish = [this] { ++finished; };
        reports.clear();
    }
    void TearDown() override {
        if (session && session->virtualMachine) {
            auto machine = session->virtualMachine;
            machine->onStop = nullptr;
            machine->stop();
            for (int i = 0; i < 30000 && machine->state() != korvane::VirtualMachine::State::stopped; ++i)
                if (!dispatch::drainMain()) ::usleep(1000);
            session->tearDown(false);
        }
        while (dispatch::drainMain()) {
        }
    }
    void saveGarbageSession() {
        std::filesystem::create_directories(folder / WindowsSession::savedSessionName);
        writeWhole(folder / WindowsSession::savedSessionName / "machine.plist", "not a saved machine");
    }
};

// A stopped machine boots on Korvane and runs with its links; when the guest's machine stops, the run
// is torn down and the process ends as no window shows it.
TEST_F(WindowsStartRunTest, AStoppedMachineBootsRunsAndIsTornDownWhenItStops) {
    config.session.reset();
    makeSession();
    session->lastError = "an old message";
    runOnMain(session->start());

    ASSERT_EQ(session->status(), MachineStatus::running) << session->lastError.value_or("");
    EXPECT_EQ(statuses(reports), (std::vector<MachineStatus>{MachineStatus::starting, MachineStatus::running}));
    EXPECT_FALSE(session->lastError);
    EXPECT_TRUE(session->agentResumeArmed);
    auto machine = session->virtualMachine;
    ASSERT_TRUE(machine);
    EXPECT_EQ(machine->state(), korvane::VirtualMachine::State::running);
    ASSERT_TRUE(session->clipboard);
    ASSERT_TRUE(session->signIn);
    EXPECT_TRUE(session->signIn->isRunning());
    EXPECT_TRUE(session->displayWatch);
    // The hardware of the run is recorded for a saved session to come back on.
    EXPECT_TRUE(MachineConfig::decode(testing::readWhole(folder / "config.json")).session);

    machine->stop();
    for (int i = 0; i < 30000 && session->status() != MachineStatus::stopped; ++i)
        if (!dispatch::drainMain()) ::usleep(1000);
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_FALSE(session->virtualMachine);
    EXPECT_FALSE(session->clipboard);
    EXPECT_FALSE(MachineConfig::decode(testing::readWhole(folder / "config.json")).session);
    EXPECT_EQ(finished, 1);
}

// A start of a machine that is already active only brings its window forward.
TEST_F(WindowsStartRunTest, AStartOfAnActiveMachineOnlyShowsItsWindow) {
    makeSession();
    auto window = std::make_shared<FakeWindow>();
    session->window = window;
    session->setStatus(MachineStatus::paused);
    reports.clear();
    runOnMain(session->start());
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(session->virtualMachine);
    EXPECT_TRUE(reports.empty());
}

// A disk at its limit is refused before anything starts; one byte below starts.
TEST_F(WindowsStartRunTest, ADiskAtItsLimitIsRefused) {
    int64_t used = int64_t(files::allocatedSize(folder / "disk.qcow2").value_or(0));
    ASSERT_GT(used, 0);
    for (int64_t limit : {used, used + 1}) {
        config.diskLimit = limit;
        makeSession();
        runOnMain(session->start());
        bool atLimit = limit == used;
        EXPECT_EQ(session->status(), atLimit ? MachineStatus::stopped : MachineStatus::running);
        EXPECT_EQ(session->lastError, atLimit ? std::optional(WindowsSession::diskLimitMessage(limit)) : std::nullopt);
        EXPECT_EQ(finished, atLimit ? 1 : 0);
        TearDown();
    }
}

// How a start ends when the machine can't be built or the saved session can't be restored.
TEST_F(WindowsStartRunTest, FailedStartsAndRestoresEndAsTheSavedSessionAllows) {
    struct Case {
        const char* name;
        bool garbageSession;
        const char* firmware;
        MachineStatus status;
        const char* messageStart;
        bool sessionLeft;
    };
    const std::vector<Case> cases = {
        {"boot fails", false, "missing", MachineStatus::stopped, "Windows couldn't start: ", false},
        {"corrupt saved session boots fresh", true, "counter", MachineStatus::running,
         "The saved session couldn't be restored, so Windows started fresh. ", false},
        {"corrupt saved session and boot fails", true, "missing", MachineStatus::suspended,
         "The saved session couldn't be restored, and Windows couldn't start fresh either, so “Windows 11” stays "
         "suspended. Start it to try again, or choose Stop to discard the session. ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder / WindowsSession::savedSessionName);
        if (c.garbageSession) saveGarbageSession();
        makeSession(c.firmware);
        ASSERT_EQ(session->status(), c.garbageSession ? MachineStatus::suspended : MachineStatus::stopped);
        runOnMain(session->start());
        EXPECT_EQ(session->status(), c.status);
        ASSERT_TRUE(session->lastError) << rawValue(session->status()) << " session left "
                                        << std::filesystem::exists(folder / WindowsSession::savedSessionName);
        EXPECT_TRUE(session->lastError->starts_with(c.messageStart)) << *session->lastError;
        if (c.status != MachineStatus::running) {
            EXPECT_FALSE(session->virtualMachine);
            EXPECT_FALSE(session->clipboard);
            EXPECT_FALSE(session->signIn);
            EXPECT_EQ(finished, 1);
            EXPECT_NE(session->lastError->find("Windows couldn't start: "), std::string::npos);
        }
        EXPECT_EQ(std::filesystem::exists(folder / WindowsSession::savedSessionName), c.sessionLeft);
        TearDown();
    }
}

// The battery goes only to guests whose tools were seen at 0.41 or later.
TEST_F(WindowsStartRunTest, TheBatteryFollowsTheToolsLastSeen) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"0.41", true}, {"0.100", true}, {" 0.41\n", true}, {"1.0", true},
        {"0.40", false}, {"0.4", false}, {"", false}, {std::nullopt, false},
    };
    makeSession();
    for (const auto& [marker, battery] : cases) {
        SCOPED_TRACE(marker.value_or("no marker"));
        std::filesystem::remove(folder / WindowsSession::toolsConnectedMarker);
        if (marker) writeWhole(folder / WindowsSession::toolsConnectedMarker, *marker);
        EXPECT_EQ(session->toolsVersionAtLeast041(), battery);
        auto plan = session->planStart(std::nullopt);
        auto configuration = machineConfiguration("counter");
        session->completeConfiguration(configuration, plan);
        EXPECT_EQ(configuration.battery, battery);
    }
}

// With live sound the devices always exist and their permission follows the settings; without it the
// devices follow the recorded hardware and are allowed.
TEST_F(WindowsStartRunTest, SoundDevicesAndTheirPermissions) {
    struct Case {
        bool live, speakersSetting, microphoneSetting, speakersHardware, microphoneHardware;
        bool speaker, microphone, speakerAllowed, microphoneAllowed;
    };
    const std::vector<Case> cases = {
        {true, false, true, false, false, true, true, false, true},
        {true, true, false, true, true, true, true, true, false},
        {false, false, false, true, false, true, false, true, true},
        {false, true, true, false, true, false, true, true, true},
    };
    for (const auto& c : cases) {
        config.speakersEnabled = c.speakersSetting;
        config.microphoneEnabled = c.microphoneSetting;
        makeSession();
        auto plan = session->planStart(std::nullopt);
        plan.hardware.liveSound = c.live;
        plan.hardware.speakersEnabled = c.speakersHardware;
        plan.hardware.microphoneEnabled = c.microphoneHardware;
        auto configuration = machineConfiguration("counter");
        session->completeConfiguration(configuration, plan);
        EXPECT_EQ(configuration.speaker, c.speaker);
        EXPECT_EQ(configuration.microphone, c.microphone);
        EXPECT_EQ(configuration.speakerAllowed, c.speakerAllowed);
        EXPECT_EQ(configuration.microphoneAllowed, c.microphoneAllowed);
    }
}

// Without a host interface for it a fresh boot gets no second card and records none; a restore keeps it.
TEST_F(WindowsStartRunTest, TheSecondCardNeedsItsInterfaceUnlessRestoring) {
    makeSession();
    for (bool restoring : {false, true}) {
        auto plan = session->planStart(std::nullopt);
        plan.restoring = restoring;
        plan.hardware.localNetwork = true;
        auto configuration = machineConfiguration("counter");
        session->completeConfiguration(configuration, plan);
        EXPECT_EQ(configuration.localNetwork, restoring);
        EXPECT_EQ(plan.hardware.localNetwork, std::optional<bool>(restoring));
    }
}


// A reset turns a running machine off and boots it again, without asking Windows.
TEST_F(WindowsStartRunTest, AResetOfARunningMachineTurnsItOffAndBootsAgain) {
    makeSession();
    runOnMain(session->start());
    auto first = session->virtualMachine;
    ASSERT_TRUE(first);
    reports.clear();
    runOnMain(session->reset());
    EXPECT_EQ(statuses(reports), (std::vector<MachineStatus>{MachineStatus::stopping, MachineStatus::stopped,
                                                             MachineStatus::starting, MachineStatus::running}));
    EXPECT_EQ(first->state(), korvane::VirtualMachine::State::stopped);
    ASSERT_TRUE(session->virtualMachine);
    EXPECT_NE(session->virtualMachine, first);
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.front(), "Windows was reset from outside.");
    EXPECT_EQ(finished, 0);
}

// A reset of a suspended machine drops its saved session and boots fresh, quietly.
TEST_F(WindowsStartRunTest, AResetOfASuspendedMachineBootsFreshWithoutItsSavedSession) {
    saveGarbageSession();
    makeSession();
    ASSERT_EQ(session->status(), MachineStatus::suspended);
    runOnMain(session->reset());
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(session->lastError);
    EXPECT_FALSE(std::filesystem::exists(folder / WindowsSession::savedSessionName));
}

// A saved session that can't be moved out of the way keeps the machine suspended with the reason: a
// fresh boot beside it would later restore the old memory over the new disk.
TEST_F(WindowsStartRunTest, AResetWhoseSavedSessionCantBeRemovedStaysSuspended) {
    saveGarbageSession();
    makeSession();
    std::string immutable = "chattr +i '" + folder.path().string() + "' 2>/dev/null";
    if (std::system(immutable.c_str()) != 0) GTEST_SKIP() << "needs root and a file system with chattr +i";
    runOnMain(session->reset());
    std::system(("chattr -i '" + folder.path().string() + "'").c_str());
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    ASSERT_TRUE(session->lastError);
    EXPECT_TRUE(session->lastError->starts_with(WindowsSession::savedSessionNotRemovedPrefix)) << *session->lastError;
    EXPECT_FALSE(session->virtualMachine);
    EXPECT_TRUE(std::filesystem::exists(folder / WindowsSession::savedSessionName / "machine.plist"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, MachineStatus::suspended);
}


// A machine Korvane saved is restored by the next process's start, which consumes the saved session.
TEST_F(WindowsStartRunTest, ASavedMachineIsRestoredByTheNextStart) {
    makeSession();
    runOnMain(session->start());
    auto machine = session->virtualMachine;
    ASSERT_TRUE(machine);
    machine->onStop = nullptr;
    machine->suspend(folder / WindowsSession::savedSessionName, false, nullptr);
    ASSERT_TRUE(korvane::VirtualMachine::hasSavedState(folder / WindowsSession::savedSessionName));
    session->tearDown(true);
    session.reset();
    machine.reset();

    makeSession();
    ASSERT_EQ(session->status(), MachineStatus::suspended);
    runOnMain(session->start());
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(session->lastError) << *session->lastError;
    EXPECT_FALSE(std::filesystem::exists(folder / WindowsSession::savedSessionName));
}

}  // namespace
}  // namespace brisel
