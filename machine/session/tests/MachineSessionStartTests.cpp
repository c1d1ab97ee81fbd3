#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/tests/TestSupport.h"
#include "hypervisor/platform/BatteryStatus.h"
#include "machine/session/DiskWatch.h"
#include "machine/session/GuestToolsListener.h"
#include "machine/session/MachineSession.h"
#include "machine/session/tests/SessionFakes.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/files/Files.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/SandboxGuest.h"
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

namespace brisel {
namespace {

// A Linux machine as a sandbox of real guest programs (python3 plays the guest tools).
const char* sandboxTools = R"(python3 -c '
import os, socket, time
while True:
    try:
        s = socket.socket(socket.AF_UNIX); s.connect("/run/brisel/vsock/host-51781.sock"); break
    except OSError:
        time.sleep(0.05)
s.sendall(b"hello 7.1\n")
for line in s.makefile():
    if line.strip() == "shutdown": os.kill(1, 15)
')";

TEST_F(MachineSessionStartTest, ASandboxStartsSaysHelloAndShutsDownThroughItsTools) {
    if (!virtualization::SandboxGuest::isAvailable()) GTEST_SKIP() << "sandboxes need root (mounts, loop devices, namespaces)";
    fs::remove(folder / "disk.asif");
    { std::ofstream(folder / "disk.asif"); }
    fs::resize_file(folder / "disk.asif", 1ull << 30);
    auto sandbox = std::make_shared<virtualization::SandboxGuest>(virtualization::SandboxSettings{
        folder / "disk.asif", BRISEL_GUEST_INIT, "dev-box", {sandboxTools}, folder / "console.log"});
    writeWhole(folder / "config.json", config.encode());
    MachineSession::Parts parts;
    parts.poster = [this](const MachineReport& report) { reports.push_back(report); };
    parts.makeGuest = [sandbox] { return sandbox; };
    parts.runtimeFolder = runtime.path();
    auto session = MachineSession::make(folder.path(), base, std::move(parts));
    session->onFinish = [this] { ++finishes; };
    start(session);
    ASSERT_EQ(session->status(), MachineStatus::running);
    ASSERT_TRUE(runMainUntil([&] { return session->toolsVersion() == "7.1"; })) << readWhole(folder / "console.log");
    bool stopped = false;
    dispatch::spawn(dispatch::main(), session->stop(false), [&](dispatch::Result<void>) { stopped = true; });
    ASSERT_TRUE(runMainUntil([&] { return stopped && session->status() == MachineStatus::stopped; }));
    EXPECT_FALSE(session->virtualMachine());
    EXPECT_FALSE(session->toolsConnected());
    EXPECT_EQ(finishes, 1);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

void growTo(const fs::path& file, off_t bytes) {
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, bytes), 0);
    ::close(fd);
}

TEST(DiskWatchReports, AtMostOnceASecondButAtOnceAtTheLimit) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    TemporaryFolder folder;
    writeWhole(folder / "disk.asif", "");
    auto watch = std::make_shared<DiskWatch>();
    std::vector<int64_t> reported;
    const int64_t limit = 1 << 20;
    watch->start(folder / "disk.asif", 0, [&] { return limit; }, [&](int64_t size) { reported.push_back(size); });
    ASSERT_TRUE(watch->isWatching());
    growTo(folder / "disk.asif", 64 << 10);
    watch->diskExtended();
    EXPECT_TRUE(reported.empty());  // within a second of the last change
    clock->advance(std::chrono::seconds(1));
    watch->diskExtended();
    ASSERT_EQ(reported.size(), 1u);
    growTo(folder / "disk.asif", 128 << 10);
    watch->diskExtended();
    EXPECT_EQ(reported.size(), 1u);
    growTo(folder / "disk.asif", limit);
    watch->diskExtended();  // the limit is reported at once
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_GE(reported.back(), limit);
    watch->stop();
    EXPECT_FALSE(watch->isWatching());
}

TEST_F(MachineSessionControlTest, TheDiskLimitPausesAndAStopMayGrowTwoGiBForNinetySeconds) {
    config.diskLimit = 64ll << 20;
    guest->setObeysPowerButton(false);  // the guest takes its time to shut down
    auto session = running(false);
    ASSERT_TRUE(session->diskWatch()->isWatching());
    growTo(folder / "disk.asif", 64 << 20);  // exactly the limit: reached
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::paused; }));
    EXPECT_EQ(session->lastError(), session->diskLimitText());
    EXPECT_TRUE(session->isOverDiskLimit);
    EXPECT_FALSE(session->isPausingForDiskLimit);
    EXPECT_EQ(reports.back().lastError, session->diskLimitText());

    // A stop at the limit lets the disk grow 2 GiB while the guest ends: the machine runs again.
    ASSERT_TRUE(run(session->stop(false)));
    EXPECT_TRUE(session->endsPastDiskLimit);
    EXPECT_EQ(session->effectiveDiskLimit(), session->diskUsage + MachineSession::growthWhileEnding);
    EXPECT_EQ(session->status(), MachineStatus::running);

    // Still running 90 seconds later: the limit holds again and pauses it.
    clock->advance(std::chrono::seconds(89));
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_EQ(session->status(), MachineStatus::running);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::paused; }));
    EXPECT_FALSE(session->endsPastDiskLimit);
}

TEST_F(MachineSessionControlTest, ARaisedLimitClearsTheTextButLeavesThePause) {
    config.diskLimit = 64ll << 20;
    auto session = running(false);
    growTo(folder / "disk.asif", 64 << 20);
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::paused; }));
    MachineConfig raised = session->config();
    raised.diskLimit = 1ll << 40;
    session->setConfig(raised);
    session->checkDiskLimit();
    EXPECT_FALSE(session->lastError());
    EXPECT_FALSE(session->isOverDiskLimit);
    EXPECT_EQ(session->status(), MachineStatus::paused);
}

TEST(CopiesFolder, EmptyAtEveryRunAndOwnerOnly) {
    UUID id = UUID::random();
    fs::path folder = MachineSession::copiesTemporaryFolder(id);
    MachineSession::prepareCopiesFolder(id);
    writeWhole(folder / "left.txt", "x");
    MachineSession::prepareCopiesFolder(id);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    MachineSession::removeCopiesFolder(id);
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class MachineSessionSnapshotTest : public MachineSessionControlTest {
protected:
    std::optional<MachineSnapshot> snapshot(const std::shared_ptr<MachineSession>& session, std::string* failure = nullptr) {
        bool done = false;
        std::optional<MachineSnapshot> taken;
        dispatch::spawn(dispatch::main(), session->takeSnapshot("Before the upgrade", std::nullopt),
                        [&](dispatch::Result<MachineSnapshot> result) {
                            try {
                                taken = result.value();
                            } catch (const std::exception& error) {
                                if (failure) *failure = error.what();
                            }
                            done = true;
                        });
        EXPECT_TRUE(runMainUntil([&] { return done; }));
        return taken;
    }
    bool revert(const std::shared_ptr<MachineSession>& session, std::optional<UUID> id, std::string* failure = nullptr) {
        bool done = false;
        dispatch::spawn(dispatch::main(), session->revertToSnapshot(id, std::nullopt), [&](dispatch::Result<void> result) {
            try {
                result.value();
            } catch (const std::exception& error) {
                if (failure) *failure = error.what();
            }
            done = true;
        });
        return runMainUntil([&] { return done; });
    }
};

TEST_F(MachineSessionSnapshotTest, ARunningMachineIsSavedCopiedAndGoesOn) {
    auto session = running();
    auto taken = snapshot(session);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->hasSession);
    EXPECT_TRUE(fs::exists(taken->folder / "state.vzvmsave"));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_EQ(guest->boots(), 1);  // restored from the saved state, not booted again
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_TRUE(fs::exists(folder / MachineSession::keptStateName));
    EXPECT_EQ(session->snapshotsRevision, 1);
    EXPECT_EQ(session->snapshots().size(), 1u);
    EXPECT_FALSE(session->snapshotWork);
    EXPECT_FALSE(session->progress());
}

TEST_F(MachineSessionSnapshotTest, ACancelBeforeTheCopyLeavesTheMachineRunning) {
    // The user cancels as soon as the app shows the snapshot under way (while the state is saved).
    writeWhole(folder / "config.json", config.encode());
    std::weak_ptr<MachineSession> weak;
    MachineSession::Parts parts;
    parts.poster = [this, &weak](const MachineReport& report) {
        reports.push_back(report);
        auto strong = weak.lock();
        if (strong && report.status == MachineStatus::takingSnapshot && strong->snapshotWork) strong->snapshotWork->cancel();
    };
    parts.makeGuest = [this] { return guest; };
    parts.runtimeFolder = runtime.path();
    auto session = MachineSession::make(folder.path(), base, parts);
    weak = session;
    start(session);
    ASSERT_EQ(session->status(), MachineStatus::running);
    std::string failure;
    EXPECT_FALSE(snapshot(session, &failure));
    EXPECT_EQ(failure, "The snapshot was cancelled.");
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));
    EXPECT_TRUE(session->snapshots().empty());
    EXPECT_EQ(session->snapshotsRevision, 0);
}

TEST_F(MachineSessionSnapshotTest, AStoppedMachinesFilesAreCopied) {
    auto session = make();
    auto taken = snapshot(session);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->hasSession);
    EXPECT_TRUE(fs::exists(taken->folder / "disk.asif"));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(session->snapshotsRevision, 1);
}

TEST_F(MachineSessionSnapshotTest, ARestartThatFailsLeavesTheMachineSuspended) {
    auto session = running();
    int asked = 0;
    session->isMacLocked = [&] { return ++asked > 1; };  // locked once the snapshot was allowed
    auto taken = snapshot(session);
    ASSERT_TRUE(taken);  // the snapshot stands
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_TRUE(fs::exists(folder / "state.vzvmsave"));
    ASSERT_TRUE(session->lastError());
    EXPECT_EQ(session->lastError()->rfind("\u201CScripted\u201D couldn't go on after the snapshot", 0), 0u);
}

TEST_F(MachineSessionSnapshotTest, RevertRestartsARunningMachineFromTheSnapshotsState) {
    auto session = running();
    auto taken = snapshot(session);
    ASSERT_TRUE(taken);
    writeWhole(folder / "disk.asif", std::string(8192, 'n'));  // the guest went on writing
    std::string failure;
    ASSERT_TRUE(revert(session, taken->id, &failure));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(readWhole(folder / "disk.asif"), std::string(4096, 'd'));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_EQ(session->snapshotsRevision, 2);
    EXPECT_FALSE(fs::exists(folder / "state.vzvmsave"));  // consumed by the restore
}

TEST_F(MachineSessionSnapshotTest, RevertRefusals) {
    auto session = make();
    std::string failure;
    ASSERT_TRUE(revert(session, UUID::random(), &failure));
    EXPECT_EQ(failure, "That snapshot is gone.");
    ASSERT_TRUE(revert(session, std::nullopt, &failure));
    EXPECT_EQ(failure, "That snapshot is gone.");
    auto taken = snapshot(session);
    ASSERT_TRUE(taken);
    session->setStatus(MachineStatus::takingSnapshot);
    ASSERT_TRUE(revert(session, taken->id, &failure));
    EXPECT_EQ(failure, "\u201CScripted\u201D is busy. Try again in a moment.");
    EXPECT_EQ(session->status(), MachineStatus::takingSnapshot);
}

TEST_F(MachineSessionSnapshotTest, ARunningMachineRevertedToAStoppedSnapshotEnds) {
    auto stopped = make();
    auto taken = snapshot(stopped);
    ASSERT_TRUE(taken);
    auto session = running();
    ASSERT_TRUE(revert(session, taken->id));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_FALSE(session->virtualMachine());
    EXPECT_EQ(finishes, 1);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, ReloadAppliesWhatChangedUnderARunningMachine) {
    auto session = running();
    auto server = std::make_shared<testing::FakeControlServer>();
    session->controlServer = server;
    auto change = [&](const std::function<void(MachineConfig&)>& edit) {
        MachineConfigFile::update(folder.path(), edit);
        reports.clear();
        session->reloadSettings();
    };
    change([](MachineConfig& c) { c.dragAndDropEnabled = false; });
    EXPECT_FALSE(session->config().dragAndDropEnabled);
    EXPECT_FALSE(reports.empty());  // the drop capability is reported
    change([](MachineConfig& c) { c.agentControlEnabled = false; });
    EXPECT_EQ(server->calls, (std::vector<std::string>{"cancelRunningCalls", "cancelAll"}));
    reports.clear();
    session->reloadSettings();  // nothing changed: nothing applied, nothing reported
    EXPECT_TRUE(reports.empty());
    writeWhole(folder / "config.json", "{ not json");
    session->reloadSettings();
    EXPECT_FALSE(session->config().agentControlEnabled);  // the session keeps what it had
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, AnUnchangedBatteryIsNotSentTwice) {
    auto session = running();
    session->toolsFeatures = {"battery"};
    korvane::BatteryStatus status = korvane::BatteryStatus::fallback();
    session->sendBattery(status);
    session->sendBattery(status);
    std::string line = "battery " + status.linuxText();
    ASSERT_TRUE(received(line));
    runMainUntil([] { return !dispatch::drainMain(); });
    auto lines = guest->receivedLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    session->batterySent.reset();  // a new tools connection: sent again
    session->sendBattery(status);
    ASSERT_TRUE(runMainUntil([&] {
        auto all = guest->receivedLines();
        return std::count(all.begin(), all.end(), line) == 2;
    }));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, InstallationsRunTheInstallerOrSayWhatIsMissing) {
    base.manifest.distribution = LinuxDistribution::ubuntu;
    MachineInstallation installation;
    config.installation = installation;
    auto waiting = make();
    ASSERT_TRUE(run(waiting->start()));
    EXPECT_EQ(waiting->lastError(),
              "Brisel is still getting what \u201CScripted\u201D installs. It starts by itself once that's there.");
    EXPECT_EQ(waiting->status(), MachineStatus::stopped);
    EXPECT_EQ(waiting->installRuns, 0);

    installation.installer = "ubuntu.iso";
    config.installation = installation;
    auto session = make();
    std::vector<fs::path> installed;
    session->installLinux = [&](fs::path installer) -> dispatch::Task<void> {
        installed.push_back(installer);
        co_return;
    };
    ASSERT_TRUE(run(session->start()));
    EXPECT_EQ(installed, std::vector<fs::path>{folder / "ubuntu.iso"});
    EXPECT_EQ(session->status(), MachineStatus::starting);  // the installer's own code goes on from here
    EXPECT_EQ(session->installRuns, 1);

    auto failing = make();
    failing->installLinux = [](fs::path) -> dispatch::Task<void> {
        throw std::runtime_error("The installer image is damaged.");
        co_return;
    };
    ASSERT_TRUE(run(failing->start()));
    EXPECT_EQ(failing->lastError(), "Ubuntu 24.04 couldn't be installed: The installer image is damaged.");
    EXPECT_EQ(failing->status(), MachineStatus::stopped);
}

TEST_F(MachineSessionControlTest, RosettaIsInstalledOnlyWhereItIsMissing) {
    config.rosettaEnabled = true;
    auto session = make();
    int installs = 0;
    session->installRosetta = [&]() -> dispatch::Task<void> {
        ++installs;
        co_return;
    };
    ASSERT_TRUE(run(session->installRosettaIfNeeded()));
    EXPECT_EQ(installs, 0);  // not supported on this host: nothing is attempted
    EXPECT_FALSE(session->lastError());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, ClosingTheWindowPausesARunningMachineAndEndsOneAtRest) {
    auto session = running();
    session->window = std::make_shared<FakeWindow>();
    session->windowDidClose();
    ASSERT_TRUE(runMainUntil([&] { return session->status() == MachineStatus::paused; }));
    ASSERT_TRUE(run(session->forceStop(false)));
    session->windowDidClose();
    EXPECT_EQ(finishes, 1);
}

TEST_F(MachineSessionControlTest, ATerminalOnlyMachineGoesOnInItsTerminalTab) {
    config.isTerminalOnly = true;
    writeWhole(folder / "config.json", config.encode());
    MachineSession::Parts parts;
    parts.poster = [this](const MachineReport& report) { reports.push_back(report); };
    parts.makeGuest = [this] { return guest; };
    parts.runtimeFolder = runtime.path();
    auto terminal = std::make_shared<testing::FakeTerminal>();
    parts.makeTerminal = [terminal] { return terminal; };
    auto session = MachineSession::make(folder.path(), base, parts);
    start(session);
    auto window = std::make_shared<FakeWindow>();
    window->key = true;
    session->window = window;
    std::vector<UUID> tabs;
    session->openMainAppTerminalTab = [&](const UUID& id) { tabs.push_back(id); };
    session->windowDidClose();
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_EQ(tabs, std::vector<UUID>{config.id});
    window->key = false;
    session->windowDidClose();
    EXPECT_EQ(tabs.size(), 1u);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(MachineSessionControlTest, TheAddressWatchFollowsTheLeases) {
    auto leases = folder / "dhcpd_leases";
    auto lease = [&](const std::string& ip) {
        writeWhole(leases, "{\nip_address=" + ip + "\nhw_address=1,5a:94:ef:0:0:1\nlease=0x1\n}\n");
    };
    lease("192.168.64.12");
    config.ownLocalNetwork = false;
    guest->setConnectsTools(false);
    auto session = make();
    session->leasesFile = leases;
    start(session);
    EXPECT_EQ(session->addresses().internet, "192.168.64.12");
    EXPECT_TRUE(session->addresses().hasInternet);
    EXPECT_EQ(reports.back().internetAddress, "192.168.64.12");
    lease("192.168.64.13");
    clock->advance(std::chrono::seconds(1));
    runMainUntil([] { return !dispatch::drainMain(); });
    EXPECT_EQ(session->addresses().internet, "192.168.64.12");
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(runMainUntil([&] { return session->addresses().internet == "192.168.64.13"; }));
    ASSERT_TRUE(run(session->forceStop(false)));
    EXPECT_EQ(session->addresses(), SessionAddresses{});  // the run's end empties them
}

}  // namespace
}  // namespace brisel
