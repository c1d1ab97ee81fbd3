#include "machine/app/MachineVMSession.h"

#include "machine/app/MachineAppDelegate.h"
#include "machine/app/SessionChoice.h"
#include "machine/session/tests/SessionFakes.h"
#include "platform/files/Files.h"
#include "platform/virtualization/SandboxGuest.h"
#include "platform/virtualization/ScriptedGuest.h"
#include "platform/virtualization/VirtualMachine.h"
#include "shared/link/tests/LinkTestSupport.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine process's application without a window: it records what start-up asked of it.
class HeadlessApplication final : public MachineApplication {
public:
    int terminations = 0;
    std::vector<std::vector<std::string>> mainAppOpenings;
    std::shared_ptr<VMSession> ready;
    void terminate() override { ++terminations; }
    void openMainApp(const std::vector<std::string>& arguments) override { mainAppOpenings.push_back(arguments); }
    void setDisplayName(const std::string&) override {}
    void sessionReady(const std::shared_ptr<VMSession>& session) override { ready = session; }
    void replyToTermination(bool) override {}
    dispatch::Task<bool> confirmQuitAnyway(std::string, std::string) override { co_return false; }
};

// A Linux machine bundle and its base, as the library lays them out, with a blank sparse disk.
class LinuxMachineTest : public ::testing::Test {
protected:
    testing::LinkCenter link;
    testing::TemporaryFolder machine;
    testing::TemporaryFolder base;
    testing::TemporaryFolder runtime;
    HeadlessApplication application;
    MachineConfig config;

    void SetUp() override {
        KeptPasswords::setStore(std::make_shared<testing::MemoryKeychain>());
        config.name = "Dev Box";
        config.guest = GuestOS::linux;
        config.cpuCount = 1;
        config.memorySize = 512ull << 20;
        config.macAddress = "5a:94:ef:00:00:02";
        MachineConfigFile::write(machine.path(), config);
        writeBase(GuestOS::linux);
        { std::ofstream(machine.path() / "disk.asif"); }
        fs::resize_file(machine.path() / "disk.asif", 1ull << 30);
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    void writeBase(GuestOS guest) {
        BaseManifest manifest;
        manifest.guest = guest;
        manifest.build = "1";
        manifest.version = "24.04";
        manifest.write(base.path());
    }
    std::vector<std::string> arguments(std::vector<std::string> more = {}) {
        std::vector<std::string> list{"BriselMachine", "--machine", machine.path(), "--base", base.path()};
        list.insert(list.end(), more.begin(), more.end());
        return list;
    }
    std::shared_ptr<MachineAppDelegate> launch(std::vector<std::string> words, SessionMakers makers) {
        auto delegate = std::make_shared<MachineAppDelegate>(std::move(words), application, std::move(makers));
        delegate->openLog = nullptr;
        delegate->start();
        return delegate;
    }
    // The process ends with its delegate: so does its lock on the machine folder.
    static void end(std::shared_ptr<MachineAppDelegate>& delegate) {
        if (delegate->folderLock >= 0) ::close(delegate->folderLock);
        delegate.reset();
    }
    std::shared_ptr<MachineSession> machineSession() const {
        auto session = std::dynamic_pointer_cast<MachineVMSession>(application.ready);
        return session ? session->machineSession() : nullptr;
    }
    // The product's makers with the scripted guest: a real run of the session without a sandbox.
    SessionMakers scriptedMakers(std::shared_ptr<virtualization::ScriptedGuest> guest) {
        SessionMakers makers = SessionMakers::product();
        makers.machine = linuxMachines(makers.machine, [this, guest] {
            MachineSession::Parts parts;
            parts.poster = [](const MachineReport& report) { MachineLink::postReport(report); };
            parts.makeGuest = [guest] { return guest; };
            parts.runtimeFolder = runtime.path();
            return parts;
        });
        return makers;
    }
};

TEST_F(LinuxMachineTest, LinuxMachinesGetTheirMachineSessionAndOthersAreRefused) {
    auto made = makeSession(machine.path(), base.path());
    auto session = std::dynamic_pointer_cast<MachineVMSession>(made);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name(), "Dev Box");
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(session->folder(), machine.path());
    EXPECT_FALSE(session->canReinstallTools());
    // Nothing to take a drop without the drop work.
    EXPECT_FALSE(session->drop({machine.path() / "config.json"}));

    const struct {
        GuestOS guest;
        const char* message;
    } refused[] = {
        {GuestOS::macOS, "macOS machines can't run in this build of Brisel yet."},
        {GuestOS::windows, "Windows machines can't run in this build of Brisel yet."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        writeBase(c.guest);
        try {
            makeSession(machine.path(), base.path());
            ADD_FAILURE() << "made a session";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST_F(LinuxMachineTest, AWrongBaseIsAStartFailureOfTheDelegate) {
    config.baseDiskID = UUID::random();
    MachineConfigFile::write(machine.path(), config);
    BaseManifest manifest;
    manifest.guest = GuestOS::linux;
    manifest.build = "1";
    manifest.version = "24.04";
    manifest.diskLayerID = UUID::random();
    manifest.write(base.path());
    std::optional<MachineReport> report;
    auto reports = MachineLink::observeReports([&](const MachineReport& posted) { report = posted; });
    ::testing::internal::CaptureStderr();
    auto delegate = launch(arguments(), SessionMakers::product());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(testing::pumpMainUntil([&] { return report.has_value(); }));
    EXPECT_EQ(report->lastError, std::string("The virtual machine couldn't be started: ") + MachineSession::wrongBaseText);
    EXPECT_EQ(application.mainAppOpenings.size(), 1u);
    EXPECT_EQ(application.terminations, 1);
    end(delegate);
}

TEST_F(LinuxMachineTest, StartUpRunsTheMachineAndEndsWithItsRun) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        bool inBackground;
    } cases[] = {
        {"in front", {}, false},
        {"in the background", {"--in-background"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        application = HeadlessApplication();
        auto guest = std::make_shared<virtualization::ScriptedGuest>("3.2");
        std::vector<MachineReport> reports;
        auto watching = MachineLink::observeReports([&](const MachineReport& posted) { reports.push_back(posted); });
        auto delegate = launch(arguments(c.words), scriptedMakers(guest));
        ASSERT_TRUE(machineSession());
        auto session = machineSession();
        ASSERT_TRUE(testing::pumpMainUntil([&] { return session->status() == MachineStatus::running && session->toolsVersion() == "3.2"; }));
        EXPECT_EQ(session->inBackground, c.inBackground);
        ASSERT_TRUE(testing::pumpMainUntil([&] { return !reports.empty() && reports.back().status == MachineStatus::running; }));
        EXPECT_EQ(reports.back().toolsConnected, true);

        // The main app's stop reaches the session through the link; the guest shuts down, the process ends.
        MachineLink::postCommand(MachineLink::Command::stop, session->id());
        ASSERT_TRUE(testing::pumpMainUntil([&] { return application.terminations == 1; }));
        EXPECT_EQ(session->status(), MachineStatus::stopped);
        EXPECT_FALSE(session->virtualMachine());
        // The main app hears of the end too (the link delivers on its own turn).
        EXPECT_TRUE(testing::pumpMainUntil([&] { return reports.back().status == MachineStatus::stopped; }));
        end(delegate);
        application.ready.reset();
        MachineConfigFile::write(machine.path(), config);
    }
}

TEST_F(LinuxMachineTest, QuitSavesTheRunningMachineAndTheNextStartResumesIt) {
    auto guest = std::make_shared<virtualization::ScriptedGuest>("3.2");
    auto delegate = launch(arguments(), scriptedMakers(guest));
    auto session = machineSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return session->status() == MachineStatus::running; }));
    EXPECT_EQ(delegate->decideTermination(), MachineAppDelegate::Termination::later);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return session->status() == MachineStatus::suspended; }));
    EXPECT_TRUE(fs::exists(machine.path() / MachineSession::savedStateName));
    end(delegate);
    application = HeadlessApplication();

    auto again = launch(arguments(), scriptedMakers(std::make_shared<virtualization::ScriptedGuest>("3.2")));
    auto resumed = machineSession();
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return resumed->status() == MachineStatus::running; }));
    EXPECT_FALSE(fs::exists(machine.path() / MachineSession::savedStateName));
    resumed->virtualMachine()->requestStop();
    ASSERT_TRUE(testing::pumpMainUntil([&] { return application.terminations == 1; }));
    end(again);
}

TEST_F(LinuxMachineTest, TheProductsSessionRunsTheMachineInASandbox) {
    if (!virtualization::SandboxGuest::isAvailable())
        GTEST_SKIP() << "a Linux machine runs in a sandbox only as root (mounts, loop devices, namespaces); "
                        "the scripted-guest tests cover the wiring elsewhere";
    // The product's parts: the guest init lies beside this test program, as it lies beside BriselMachine.
    auto delegate = launch(arguments(), SessionMakers::product());
    auto session = machineSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return session->status() == MachineStatus::running; }));
    ASSERT_TRUE(session->virtualMachine());
    // No guest tools in a plain sandbox: the stop presses the power button and the init powers off.
    MachineLink::postCommand(MachineLink::Command::stop, session->id());
    ASSERT_TRUE(testing::pumpMainUntil([&] { return application.terminations == 1; }));
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    // The guest's writes went to the machine's own disk, which the init formatted at first boot.
    EXPECT_GT(files::allocatedSize(machine.path() / "disk.asif").value_or(0), 0u);
    end(delegate);
}

// BriselMachine itself, headless: a sandbox as root, the scripted guest elsewhere. Its reports go to the
// user's own notification folder, as a machine process's do.
class BriselMachineProcess {
public:
    explicit BriselMachineProcess(const std::vector<std::string>& words) {
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, terminate;
        sigemptyset(&none);
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &terminate);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        m_error = posix_spawn(&m_pid, BRISEL_MACHINE_PROGRAM, nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
    }
    ~BriselMachineProcess() {
        if (m_error == 0 && m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_error == 0; }
    // Asks the process to quit as the desktop does and waits for its exit status.
    int terminate() {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int waited = 0; waited < 600; ++waited) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_error = -1;
    bool m_ended = false;
};

bool waitFor(const std::function<bool()>& done) {
    for (int waited = 0; waited < 600; ++waited) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(LinuxMachineTest, BriselMachineRunsTheMachineHeadlessAndQuitsBySavingIt) {
    SCOPED_TRACE(virtualization::SandboxGuest::isAvailable() ? "in a sandbox" : "on the scripted guest (no root)");
    const fs::path saved = machine.path() / MachineSession::savedStateName;
    auto recorded = [&] { return testing::readWhole(machine.path() / "config.json").find("\"session\"") != std::string::npos; };
    {
        BriselMachineProcess process(arguments());
        ASSERT_TRUE(process.started());
        // The run's hardware is recorded in the bundle once the machine runs.
        ASSERT_TRUE(waitFor(recorded));
        EXPECT_FALSE(fs::exists(saved));
        EXPECT_EQ(process.terminate(), 0);
        EXPECT_TRUE(fs::exists(saved));
    }
    {
        // The next start resumes the saved session and so takes its file.
        BriselMachineProcess process(arguments());
        ASSERT_TRUE(process.started());
        ASSERT_TRUE(waitFor([&] { return !fs::exists(saved); }));
        // The file goes as the restore begins: the quit is for the machine that runs after it.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(process.terminate(), 0);
        EXPECT_TRUE(fs::exists(saved));
    }
}

}  // namespace
}  // namespace brisel
