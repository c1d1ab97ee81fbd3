#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "shared/model/MachineReport.h"
#include "app/library/tests/LibraryFixture.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class PowerTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
    }
    void TearDown() override {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        LibraryFixture::TearDown();
    }
    // A stand-in machine process that ignores every command.
    std::shared_ptr<MachineProcess> startChild() {
        child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        return MachineProcess::open(child);
    }
    void settle() {
        for (int i = 0; i < 50; ++i) dispatch::drainMain();
    }
    MachineReport completion(const Machine& machine, MachineStatus status) {
        MachineReport report;
        report.id = machine.id();
        report.processID = machine.process->pid();
        report.status = status;
        report.completed = UUID::parse(*port->posts.back().request);
        return report;
    }
    pid_t child = -1;
};

TEST_F(PowerTest, ForceStopOfASuspendedMachineSendsNothing) {
    MachineConfig c = config("S");
    fs::path bundle = makeBundle(c);
    std::ofstream(bundle / "state.vzvmsave") << "session";
    Machine machine(bundle, c);
    ASSERT_EQ(machine.status(), MachineStatus::suspended);
    machine.setCanRestart(true);
    dispatch::spawn(dispatch::main(), machine.forceStop());
    settle();
    EXPECT_TRUE(port->posts.empty());
    EXPECT_FALSE(fs::exists(bundle / "state.vzvmsave"));
    EXPECT_EQ(machine.status(), MachineStatus::stopped);
    EXPECT_FALSE(machine.canRestart());
}

TEST_F(PowerTest, AProcessThatIgnoresForceStopIsKilledAfterTenSeconds) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    MachineConfig c = config("K");
    Machine machine(makeBundle(c), c);
    machine.process = startChild();
    machine.setStatus(MachineStatus::running);
    bool done = false;
    dispatch::spawn(dispatch::main(), machine.forceStop(), [&](dispatch::Result<void>) { done = true; });
    settle();
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0].command, "forceStop");
    clock->advance(std::chrono::milliseconds(9900));
    settle();
    EXPECT_FALSE(machine.process->isTerminated());
    clock->advance(std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    child = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(done);
    machine.processEnded();  // the process watch notices the end and answers the waiting command
    settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(machine.status(), MachineStatus::stopped);
}

TEST_F(PowerTest, AProcessThatAnswersIsNotKilled) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    MachineConfig c = config("A");
    Machine machine(makeBundle(c), c);
    machine.process = startChild();
    machine.setStatus(MachineStatus::running);
    bool done = false;
    dispatch::spawn(dispatch::main(), machine.forceStop(), [&](dispatch::Result<void>) { done = true; });
    settle();
    ASSERT_EQ(port->posts.size(), 1u);
    // The fake posts its report as the machine program would; the adoption check is for real reports.
    auto held = machine.process;
    machine.applyReport(completion(machine, MachineStatus::stopped));
    machine.process = held;
    settle();
    EXPECT_TRUE(done);
    clock->advance(std::chrono::seconds(11));
    settle();
    EXPECT_FALSE(held->isTerminated());
}

TEST_F(PowerTest, ResetAndStartFresh) {
    MachineConfig c = config("R");
    Machine machine(makeBundle(c), c);
    machine.process = startChild();
    machine.setStatus(MachineStatus::running);
    dispatch::spawn(dispatch::main(), machine.reset(*machine.ownBase(), true));
    settle();
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0].command, "reset");
    EXPECT_EQ(port->posts[0].argument, "--by-agent");
    machine.setLastError(std::string("old"));
    machine.setCanRestart(true);
    std::optional<bool> fresh;
    dispatch::spawn(dispatch::main(), machine.startFresh(), [&](dispatch::Result<bool> r) { fresh = r.value(); });
    settle();
    EXPECT_EQ(port->posts.back().command, "startFresh");
    EXPECT_EQ(machine.lastError(), std::nullopt);
    EXPECT_FALSE(machine.canRestart());

    Machine idle(makeBundle(config("Idle")), config("Idle"));
    std::optional<bool> none;
    dispatch::spawn(dispatch::main(), idle.startFresh(), [&](dispatch::Result<bool> r) { none = r.value(); });
    settle();
    EXPECT_EQ(none, false);
}

TEST_F(PowerTest, ReclaimingDiskSpace) {
    const struct {
        const char* name;
        GuestOS guest;
        bool agentOS;
        std::optional<bool> installed;
        bool can;
    } cases[] = {
        {"windows", GuestOS::windows, false, std::nullopt, true},
        {"windows installed", GuestOS::windows, false, true, true},
        {"windows installing", GuestOS::windows, false, false, false},
        {"agent os", GuestOS::windows, true, std::nullopt, false},
        {"macOS", GuestOS::macOS, false, std::nullopt, false},
        {"linux", GuestOS::linux, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig m = config(c.name, 0, c.guest);
        if (c.agentOS) m.agentOS = AgentOSSetup{};
        if (c.installed) {
            m.installation = MachineInstallation{};
            m.installation->isInstalled = *c.installed;
        }
        EXPECT_EQ(Machine(makeBundle(m), m).canReclaimDiskSpace(), c.can);
    }

    MachineConfig w = config("Win", 0, GuestOS::windows);
    fs::path bundle = makeBundle(w);
    Machine machine(bundle, w);
    std::string failure;
    dispatch::spawn(dispatch::main(), machine.reclaimDiskSpace(), [&](dispatch::Result<int64_t> r) {
        try {
            r.value();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    settle();
    EXPECT_EQ(failure, "Start \u201CWin\u201D and sign in to Windows, then try again.");

    // The disk grows while the guest trims it: the answer is 0, never negative.
    { std::ofstream(bundle / "disk.qcow2") << std::string(4096, 'x'); }
    machine.process = startChild();
    machine.setStatus(MachineStatus::running);
    std::optional<int64_t> given;
    dispatch::spawn(dispatch::main(), machine.reclaimDiskSpace(), [&](dispatch::Result<int64_t> r) { given = r.value(); });
    settle();
    ASSERT_EQ(port->posts.back().command, "reclaimSpace");
    { std::ofstream(bundle / "disk.qcow2", std::ios::app) << std::string(1 << 20, 'y'); }
    auto held = machine.process;
    machine.applyReport(completion(machine, MachineStatus::running));
    machine.process = held;
    settle();
    EXPECT_EQ(given, 0);
}

}  // namespace
}  // namespace brisel
