#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "foundation/tests/TestSupport.h"
#include "machine/session/GuestToolsListener.h"
#include "machine/session/MachineSession.h"
#include "machine/session/tests/SessionFakes.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/files/Files.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/ScriptedGuest.h"
#include "platform/virtualization/VirtualMachine.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::MemoryKeychain;
using testing::TemporaryFolder;
using testing::readWhole;
using testing::writeWhole;

bool runMainUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!dispatch::drainMain()) std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Starts of a Linux machine on the scripted guest (a real run without a sandbox).
class MachineSessionStartTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    TemporaryFolder runtime;
    std::vector<MachineReport> reports;
    MachineConfig config;
    BaseImage base;
    std::shared_ptr<virtualization::ScriptedGuest> guest = std::make_shared<virtualization::ScriptedGuest>("3.2");
    int finishes = 0;

    void SetUp() override {
        KeptPasswords::setStore(std::make_shared<MemoryKeychain>());
        config.id = UUID::random();
        config.name = "Scripted";
        config.guest = GuestOS::linux;
        config.cpuCount = 1;
        config.memorySize = 512ull << 20;
        config.macAddress = "5a:94:ef:00:00:01";
        base.folder = folder.path();
        base.manifest.guest = GuestOS::linux;
        base.manifest.version = "24.04";
        writeWhole(folder / "disk.asif", std::string(4096, 'd'));
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    std::shared_ptr<MachineSession> make() {
        writeWhole(folder / "config.json", config.encode());
        MachineSession::Parts parts;
        parts.poster = [this](const MachineReport& report) { reports.push_back(report); };
        parts.makeGuest = [this] { return guest; };
        parts.runtimeFolder = runtime.path();
        auto session = MachineSession::make(folder.path(), base, std::move(parts));
        session->onFinish = [this] { ++finishes; };
        return session;
    }

    void start(const std::shared_ptr<MachineSession>& session) {
        bool done = false;
        dispatch::spawn(dispatch::main(), session->start(), [&](dispatch::Result<void>) { done = true; });
        ASSERT_TRUE(runMainUntil([&] { return done; }));
    }

    // Runs the machine and suspends it by hand into its saved-session file, as a suspend leaves it.
    void leaveSuspended() {
        auto session = make();
        start(session);
        ASSERT_EQ(session->status(), MachineStatus::running);
        auto machine = session->virtualMachine();
        bool saved = false;
        machine->pause([&](auto) {
            machine->saveMachineStateTo(folder / "state.vzvmsave", [&](auto error) {
                EXPECT_FALSE(error);
                saved = true;
            });
        });
        ASSERT_TRUE(runMainUntil([&] { return saved; }));
        machine->stop(nullptr);
        session->didStop();
        config = session->config();
    }
};

TEST_F(MachineSessionStartTest, StartRunsTheGuestWhoseToolsSayHello) {
    auto session = make();
    start(session);
    EXPECT_EQ(session->status(), MachineStatus::running);
    ASSERT_TRUE(session->virtualMachine());
    ASSERT_TRUE(runMainUntil([&] { return session->toolsConnected() && session->toolsVersion() == "3.2"; }));
    EXPECT_EQ(reports.back().toolsConnected, true);
    // The run's hardware is recorded in the bundle.
    auto written = nlohmann::json::parse(readWhole(folder / "config.json"));
    EXPECT_EQ(written["session"]["memorySize"], 512ull << 20);
    std::vector<MachineStatus> statuses;
    for (const auto& r : reports) statuses.push_back(r.status);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), MachineStatus::starting), statuses.end());

    // The guest shuts down by itself: the delegate ends the run and the process.
    ASSERT_TRUE(session->virtualMachine()->requestStop());
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::stopped; }));
    EXPECT_FALSE(session->virtualMachine());
    EXPECT_FALSE(session->toolsConnected());
    EXPECT_FALSE(session->config().session);
    EXPECT_EQ(finishes, 1);
}

TEST_F(MachineSessionStartTest, RefusalsKeepTheStatusTheSavedSessionAsks) {
    const struct {
        const char* name;
        bool simulated;
        int64_t limit;
        bool suspended;
        std::optional<std::string> error;
    } cases[] = {
        {"simulated base", true, 1ll << 40, false, MachineSession::simulatedBaseText},
        {"disk at its limit", false, 4096, false, "This VM reached its disk limit of"},
        {"disk at its limit while suspended", false, 4096, true, "This VM reached its disk limit of"},
        {"one byte more starts", false, 4097, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base.manifest.isSimulated = c.simulated;
        config.diskLimit = c.limit;
        fs::remove(folder / "state.vzvmsave");
        if (c.suspended) writeWhole(folder / "state.vzvmsave", "saved");
        auto session = make();
        session->startsInRecovery = true;
        start(session);
        EXPECT_FALSE(session->startsInRecovery);  // consumed, whatever came of the start
        if (c.error) {
            ASSERT_TRUE(session->lastError());
            EXPECT_EQ(session->lastError()->rfind(*c.error, 0), 0u) << *session->lastError();
            EXPECT_EQ(session->status(), c.suspended ? MachineStatus::suspended : MachineStatus::stopped);
        } else {
            EXPECT_EQ(session->status(), MachineStatus::running);
            session->virtualMachine()->stop(nullptr);
            session->didStop();
        }
    }
}

TEST_F(MachineSessionStartTest, StartWhileActiveOnlyShowsTheWindow) {
    auto session = make();
    start(session);
    auto window = std::make_shared<FakeWindow>();
    window->visible = false;
    session->window = window;
    session->setStatus(MachineStatus::paused);
    int64_t usage = session->diskUsage;
    start(session);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(session->status(), MachineStatus::paused);
    EXPECT_EQ(session->diskUsage, usage);
}

TEST_F(MachineSessionStartTest, ResumeFromTheSavedSessionRemovesIt) {
    leaveSuspended();
    auto session = make();
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    start(session);
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_TRUE(session->resumedAt);
    EXPECT_EQ(guest->boots(), 1);  // resumed, not booted again
    ASSERT_TRUE(runMainUntil([&] { return session->toolsConnected(); }));  // the tools reconnect
}

TEST_F(MachineSessionStartTest, ASavedSessionOfAnotherHostBuildIsExplained) {
    leaveSuspended();
    // The host was updated since, and the state no longer restores (the layer's code 12).
    config.session->macOSBuild = "an older build";
    config.memorySize = 1024ull << 20;
    config.session->memorySize = 1024ull << 20;
    auto session = make();
    start(session);
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_TRUE(session->canRestart());
    ASSERT_TRUE(session->lastError());
    EXPECT_NE(session->lastError()->find("can't resume because macOS was updated after it was suspended"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_EQ(reports.back().canRestart, true);
}

TEST_F(MachineSessionStartTest, OtherRestoreFailuresNameTheLayersError) {
    leaveSuspended();
    writeWhole(folder / "state.vzvmsave", "damaged");
    config.session->macOSBuild = MachineSession::hostOSBuild();
    auto session = make();
    start(session);
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    ASSERT_TRUE(session->lastError());
    EXPECT_NE(session->lastError()->find("couldn't resume where it left off."), std::string::npos);
    EXPECT_NE(session->lastError()->find("\nApple's error: "), std::string::npos);
}

TEST_F(MachineSessionStartTest, ALockedMacLeavesTheSavedSessionAlone) {
    leaveSuspended();
    auto session = make();
    session->isMacLocked = [] { return true; };
    start(session);
    EXPECT_EQ(session->lastError(), MachineSession::macLockedText);
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_FALSE(session->canRestart());
    EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
}

// Controlling a run, on the virtual clock (the guest's own threads keep real time).
class MachineSessionControlTest : public MachineSessionStartTest {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    std::optional<dispatch::ScopedClock> installed;

    void SetUp() override {
        installed.emplace(clock);
        MachineSessionStartTest::SetUp();
    }
    void TearDown() override {
        MachineSessionStartTest::TearDown();
        installed.reset();
    }

    std::shared_ptr<MachineSession> running(bool tools = true) {
        guest->setConnectsTools(tools);
        auto session = make();
        start(session);
        EXPECT_EQ(session->status(), MachineStatus::running);
        if (tools) EXPECT_TRUE(runMainUntil([&] { return session->toolsConnected(); }));
        return session;
    }

    bool run(dispatch::Task<void> task) {
        bool done = false;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void>) { done = true; });
        return runMainUntil([&] { return done; });
    }

    bool received(const std::string& line) {
        return runMainUntil([&] {
            auto lines = guest->receivedLines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
};

TEST_F(MachineSessionControlTest, StopAsksTheToolsAndTheGuestEndsTheRun) {
    auto session = running();
    auto window = std::make_shared<FakeWindow>();
    window->visible = false;
    session->window = window;
    ASSERT_TRUE(run(session->stop(false)));
    EXPECT_TRUE(received("shutdown"));
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::stopped; }));
    EXPECT_TRUE(window->visible);  // shown while it shuts down
    EXPECT_FALSE(session->virtualMachine());
}

TEST_F(MachineSessionControlTest, StopWithoutToolsPressesThePowerButton) {
    auto session = running(false);
    ASSERT_TRUE(run(session->stop(false)));
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::stopped; }));
    EXPECT_TRUE(guest->receivedLines().empty());
}

TEST_F(MachineSessionControlTest, StopWhileStartingSendsNothing) {
    auto session = running();
    session->setStatus(MachineStatus::starting);
    std::vector<std::string> reasons;
    session->dropLeftCommand = [&](const std::string& reason) { reasons.push_back(reason); };
    ASSERT_TRUE(run(session->stop(false)));
    EXPECT_EQ(reasons, std::vector<std::string>{"the VM was shut down from outside."});
    EXPECT_TRUE(session->virtualMachine());
    EXPECT_TRUE(guest->receivedLines().empty());
}

TEST_F(MachineSessionControlTest, TurnOffWaitsForTheTrimAnswer) {
    auto session = running();
    session->toolsFeatures = {"trim"};
    ASSERT_TRUE(run(session->forceStop(true)));
    EXPECT_TRUE(received("trim"));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(session->isAwaitingTrim());
}

TEST_F(MachineSessionControlTest, AnUnansweredTrimDelaysTheTurnOffByFiveSeconds) {
    auto session = running();
    guest->setAnswersTrim(false);
    session->toolsFeatures = {"trim"};
    bool done = false;
    dispatch::spawn(dispatch::main(), session->forceStop(false), [&](dispatch::Result<void>) { done = true; });
    ASSERT_TRUE(received("trim"));
    ASSERT_TRUE(runMainUntil([&] { return session->isAwaitingTrim(); }));
    clock->advance(std::chrono::milliseconds(4900));
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_FALSE(done);
    EXPECT_EQ(session->status(), MachineStatus::stopping);
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runMainUntil([&] { return done; }));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(finishes, 0);
}

TEST_F(MachineSessionControlTest, APausedMachineIsTurnedOffWithoutATrim) {
    auto session = running();
    session->toolsFeatures = {"trim"};
    ASSERT_TRUE(run(session->pause()));
    EXPECT_EQ(session->status(), MachineStatus::paused);
    ASSERT_TRUE(run(session->forceStop(false)));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_TRUE(guest->receivedLines().empty());
}

TEST_F(MachineSessionControlTest, ResumeTellsTheGuestTheTime) {
    auto session = running();
    session->toolsFeatures = {"time"};
    ASSERT_TRUE(run(session->pause()));
    ASSERT_TRUE(run(session->resume()));
    EXPECT_EQ(session->status(), MachineStatus::running);
    ASSERT_TRUE(runMainUntil([&] {
        auto lines = guest->receivedLines();
        return !lines.empty() && lines.back().rfind("time ", 0) == 0;
    }));
    auto milliseconds = std::stoll(guest->receivedLines().back().substr(5));
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(std::llabs(now.count() - milliseconds), 60000);
}

TEST_F(MachineSessionControlTest, ResumeAtTheDiskLimitStaysPaused) {
    auto session = running();
    ASSERT_TRUE(run(session->pause()));
    MachineConfig limited = session->config();
    limited.diskLimit = int64_t(files::allocatedSize(folder / "disk.asif").value_or(0));
    session->setConfig(limited);
    ASSERT_TRUE(run(session->resume()));
    EXPECT_EQ(session->status(), MachineStatus::paused);
    ASSERT_TRUE(session->lastError());
    EXPECT_EQ(session->lastError()->rfind("This VM reached its disk limit of", 0), 0u);
}

TEST_F(MachineSessionControlTest, RestartWithToolsLetsTheGuestRestart) {
    auto session = running();
    ASSERT_TRUE(run(session->restart()));
    EXPECT_TRUE(received("restart"));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(session->isRestartingToApply);
}

TEST_F(MachineSessionControlTest, RestartOfAStoppedMachineDoesNothing) {
    auto session = make();
    ASSERT_TRUE(run(session->restart()));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(guest->boots(), 0);
}

TEST_F(MachineSessionControlTest, ResetOfASuspendedMachineBootsCold) {
    leaveSuspended();
    auto session = make();
    ASSERT_EQ(session->status(), MachineStatus::suspended);
    ASSERT_TRUE(run(session->reset()));
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(session->resumedAt);
    EXPECT_EQ(guest->boots(), 2);
}

TEST(MachineSessionPause, OnlyLinuxPausesWhileInstalling) {
    // canPause reads the guest and whether an install runs.
    const struct {
        GuestOS guest;
        bool installing, pauses;
    } cases[] = {{GuestOS::macOS, true, false}, {GuestOS::linux, true, true}, {GuestOS::macOS, false, true}};
    for (const auto& c : cases) {
        TemporaryFolder folder;
        KeptPasswords::setStore(std::make_shared<MemoryKeychain>());
        MachineConfig config;
        config.id = UUID::random();
        config.guest = c.guest;
        writeWhole(folder / "config.json", config.encode());
        BaseImage base;
        base.folder = folder.path();
        auto session = MachineSession::make(folder.path(), base, MachineSession::Parts{});
        if (c.installing) session->setInstallStatus(InstallStatus{"Installing", std::nullopt, std::nullopt});
        EXPECT_EQ(session->canPause(), c.pauses);
        KeptPasswords::setStore(nullptr);
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, SuspendWritesTheStateAndEndsTheProcess) {
    auto session = running();
    std::vector<MachineStatus> seen;
    ASSERT_TRUE(run(session->suspend(true)));
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_FALSE(session->virtualMachine());
    EXPECT_EQ(finishes, 1);
    bool sawSaving = false;
    for (const auto& r : reports) sawSaving |= r.status == MachineStatus::saving;
    EXPECT_TRUE(sawSaving);

    // The next start resumes from it and the file goes.
    auto next = make();
    EXPECT_EQ(next->status(), MachineStatus::suspended);
    start(next);
    EXPECT_EQ(next->status(), MachineStatus::running);
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_EQ(guest->boots(), 1);
}

TEST_F(MachineSessionControlTest, AFailedSaveLeavesNoFileAndTheMachinePaused) {
    auto session = running();
    session->virtualMachine()->failures().save =
        virtualization::MachineError{virtualization::MachineError::save, "The disk is full."};
    ASSERT_TRUE(run(session->suspend(true)));
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_EQ(session->status(), MachineStatus::paused);
    EXPECT_EQ(session->lastError(), "The session couldn't be saved: The disk is full.");
    EXPECT_EQ(finishes, 0);
    EXPECT_TRUE(session->virtualMachine());
}

TEST_F(MachineSessionControlTest, ARefusedPauseGoesBackToRunning) {
    auto session = running();
    session->virtualMachine()->failures().pause =
        virtualization::MachineError{virtualization::MachineError::internalError, "No."};
    bool done = false;
    dispatch::spawn(dispatch::main(), session->suspendForQuit(), [&](dispatch::Result<bool> result) {
        EXPECT_FALSE(result.value());
        done = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return done; }));
    EXPECT_EQ(session->status(), MachineStatus::running);
}

TEST_F(MachineSessionControlTest, SuspendOfAnInstallingMachineTurnsItOff) {
    auto session = running();
    session->setInstallStatus(InstallStatus{"Installing", 0.5, std::nullopt});
    ASSERT_TRUE(run(session->suspend(false)));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
}

TEST_F(MachineSessionControlTest, QuitHidesAndACancelShowsWithoutFocus) {
    auto session = make();
    auto window = std::make_shared<FakeWindow>();
    session->window = window;
    session->beginQuit();
    EXPECT_TRUE(session->isQuitting());
    EXPECT_FALSE(window->visible);
    session->cancelQuit();
    EXPECT_FALSE(session->isQuitting());
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->key);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

using MachineLink::Command;

TEST_F(MachineSessionControlTest, EveryCommandIsAnsweredByOneReportCarryingItsRequest) {
    for (int code = 0; code < MachineLink::commandCount; ++code) {
        auto command = Command(code);
        SCOPED_TRACE(std::string(MachineLink::rawValue(command)));
        auto session = make();
        reports.clear();
        UUID request = UUID::random();
        ASSERT_TRUE(run(session->handleCommand(command, request, std::nullopt)));
        int answers = 0;
        for (const auto& r : reports) answers += r.completed == request;
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(session->agentCommands, 0);
        if (auto machine = session->virtualMachine()) {
            machine->stop(nullptr);
            session->didStop();
        }
        guest = std::make_shared<virtualization::ScriptedGuest>("3.2");
    }
}

TEST_F(MachineSessionControlTest, AgentCommandsNeedRunningToolsThatRegisterAgents) {
    auto session = running();
    std::vector<std::pair<std::string, std::optional<std::string>>> sent;
    session->registerAgent = [&](std::string word, std::optional<std::string> agent)
        -> dispatch::Task<std::optional<std::string>> {
        sent.emplace_back(word, agent);
        co_return std::nullopt;
    };
    // The command's answer: the report that carries its request (the tools may report meanwhile).
    auto answer = [&](Command command, std::optional<std::string> argument) -> std::optional<std::string> {
        UUID request = UUID::random();
        EXPECT_TRUE(run(session->handleCommand(command, request, argument)));
        for (const auto& r : reports)
            if (r.completed == request) return r.failure;
        ADD_FAILURE() << "no answer";
        return std::nullopt;
    };
    EXPECT_EQ(answer(Command::registerAgent, "claude"), MachineSession::agentNeedsToolsText);  // no feature
    session->toolsFeatures = {"agent-register"};
    EXPECT_EQ(answer(Command::registerAgent, "not-an-agent"), MachineSession::agentNeedsToolsText);
    EXPECT_EQ(answer(Command::registerAgent, "claude"), std::nullopt);
    EXPECT_EQ(answer(Command::authorizeAgents, std::nullopt), std::nullopt);
    using Sent = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(sent, (std::vector<Sent>{{"agent-register", "claude"}, {"agent-authorize", std::nullopt}}));
}

TEST_F(MachineSessionControlTest, StartFlagsAndTheDockIcon) {
    auto session = make();
    ASSERT_TRUE(run(session->handleCommand(Command::start, std::nullopt, std::string("--in-background  --by-agent"))));
    EXPECT_TRUE(session->inBackground);
    EXPECT_EQ(session->status(), MachineStatus::running);
    const struct {
        std::optional<std::string> argument;
        std::optional<std::pair<double, double>> point;
    } cases[] = {
        {"120.5,33", std::pair(120.5, 33.0)},
        {"1,x,2", std::pair(1.0, 2.0)},
        {"1,2,3", std::nullopt},
        {"inf,2", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        session->dockClick.reset();
        ASSERT_TRUE(run(session->handleCommand(Command::dockIcon, std::nullopt, c.argument)));
        EXPECT_EQ(session->dockClick, c.point) << c.argument.value_or("(none)");
    }
}

TEST_F(MachineSessionControlTest, StartFreshDiscardsOnlyASessionGivenUpOn) {
    leaveSuspended();
    auto session = make();
    ASSERT_TRUE(run(session->startFresh()));  // not given up on: it resumes
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_EQ(guest->boots(), 1);
    ASSERT_TRUE(run(session->suspend(false)));
    ASSERT_TRUE(fs::exists(folder / "state.vzvmsave"));
    session->setCanRestart(true);
    ASSERT_TRUE(run(session->startFresh()));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_EQ(guest->boots(), 2);
    EXPECT_FALSE(session->canRestart());
}

}  // namespace
}  // namespace brisel
