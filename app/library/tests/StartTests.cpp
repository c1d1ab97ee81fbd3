#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// A stand-in for the machine program that records its arguments, one launch per line, and waits.
class StartTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        record = folder() / "launches.txt";
        fs::path program = folder() / "BriselMachine";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\nexec sleep 30\n";
        fs::permissions(program, fs::perms::owner_all);
        setMachineProgramPath(program);
    }
    void TearDown() override {
        for (const auto& machine : store ? store->machines() : std::vector<std::shared_ptr<Machine>>{})
            if (machine->process) {
                machine->process->signal(SIGKILL);
                machine->process->reap();
            }
        store.reset();
        setMachineProgramPath({});
        LibraryFixture::TearDown();
    }
    std::shared_ptr<Machine> add(const std::string& name, GuestOS guest, MachineStatus status = MachineStatus::stopped,
                                 int hoursAgo = 0) {
        MachineConfig c = config(name, int(store->machines().size()), guest);
        c.macAddress = "52:54:00:00:00:" + std::to_string(10 + store->machines().size());
        auto machine = std::make_shared<Machine>(makeBundle(c), c);
        machine->setStatus(status);
        machine->lastActive = std::chrono::system_clock::now() - std::chrono::hours(hoursAgo);
        store->add({machine});
        return machine;
    }
    void run(dispatch::Task<void> task, int line = __builtin_LINE()) {
        SCOPED_TRACE(line);
        bool done = false;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void>) { done = true; });
        for (int i = 0; i < 1000 && !done; ++i) dispatch::drainMain();
        EXPECT_TRUE(done);
    }
    std::vector<std::string> launches() {
        // The program writes its line right after it starts.
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(record);
            lines.clear();
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (!lines.empty()) break;
            ::usleep(10000);
        }
        return lines;
    }
    std::unique_ptr<MachineStore> store;
    fs::path record;
};

TEST_F(StartTest, AThirdMacOSMachineLeavesThePrompt) {
    store = std::make_unique<MachineStore>(paths);
    auto a = add("A", GuestOS::macOS, MachineStatus::running, 24);
    auto b = add("B", GuestOS::macOS, MachineStatus::paused, 1);
    auto c = add("C", GuestOS::macOS);
    run(store->start(c, true));
    ASSERT_TRUE(store->limitPrompt());
    EXPECT_EQ(store->limitPrompt()->starting, c);
    EXPECT_EQ(store->limitPrompt()->suspending, a);
    EXPECT_TRUE(store->limitPrompt()->recovery);
    EXPECT_EQ(c->status(), MachineStatus::stopped);
    EXPECT_FALSE(fs::exists(record));

    // Accepting suspends A (no process: at once) and launches C into Recovery; a second yes does nothing.
    run(store->suspendOtherAndStart());
    run(store->suspendOtherAndStart());
    EXPECT_FALSE(store->limitPrompt());
    EXPECT_EQ(c->status(), MachineStatus::starting);
    EXPECT_EQ(launches(), std::vector<std::string>{"--machine " + c->folder().string() + " --base " +
                                                   c->folder().string() + " --recovery"});
}

TEST_F(StartTest, OnlyLiveMacOSMachinesCount) {
    store = std::make_unique<MachineStore>(paths);
    add("A", GuestOS::macOS, MachineStatus::running);
    add("B", GuestOS::macOS, MachineStatus::suspended);
    auto linux = add("L", GuestOS::linux);
    auto c = add("C", GuestOS::macOS);
    run(store->start(c, false, true, true));
    EXPECT_FALSE(store->limitPrompt());
    EXPECT_EQ(c->status(), MachineStatus::starting);
    add("D", GuestOS::macOS, MachineStatus::running);
    run(store->start(linux));
    EXPECT_FALSE(store->limitPrompt());
    EXPECT_EQ(linux->status(), MachineStatus::starting);
    auto lines = launches();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "--machine " + c->folder().string() + " --base " + c->folder().string() +
                            " --by-agent --in-background");
}

TEST_F(StartTest, StartsThatChangeNothingOrOnlySayWhy) {
    store = std::make_unique<MachineStore>(paths);
    auto moving = add("M", GuestOS::linux);
    moving->setMoving(InstallStatus{});
    run(store->start(moving));
    EXPECT_EQ(moving->status(), MachineStatus::stopped);
    EXPECT_EQ(moving->lastError(), std::nullopt);

    auto compressed = add("Z", GuestOS::linux);
    fs::remove(compressed->folder() / "base.json");
    compressed->reloadOwnBase();
    compressed->setCompressions(1);
    run(store->start(compressed));
    EXPECT_EQ(compressed->lastError(), "\u201CZ\u201D is being compressed for transfer. Start it once that's done.");
    compressed->setCompressions(0);
    run(store->start(compressed));
    EXPECT_EQ(compressed->lastError(),
              "This VM's folder has no base.json, which says what system it runs, so it can't start.");

    auto running = add("R", GuestOS::linux, MachineStatus::running);
    running->process = MachineProcess::open(::getpid());
    run(store->start(running, false, true));
    EXPECT_TRUE(port->posts.empty());
    run(store->start(running));
    EXPECT_EQ(port->commands(), std::vector<std::string>{"show"});
    running->process.reset();
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(StartTest, ResetAndStartFreshHonourTheLimit) {
    store = std::make_unique<MachineStore>(paths);
    add("A", GuestOS::macOS, MachineStatus::running);
    add("B", GuestOS::macOS, MachineStatus::running);
    auto c = add("C", GuestOS::macOS);
    run(store->reset(c, true));
    ASSERT_TRUE(store->limitPrompt());
    EXPECT_FALSE(store->limitPrompt()->recovery);
    EXPECT_FALSE(store->limitPrompt()->inBackground);

    // A suspended machine whose process still runs is only told to start afresh.
    auto s = add("S", GuestOS::linux, MachineStatus::suspended);
    std::ofstream(s->savedSessionURL()) << "session";
    s->process = MachineProcess::open(::getpid());
    s->setLastError(std::string("old"));
    dispatch::spawn(dispatch::main(), store->startFresh(s));  // waits for the process's answer
    for (int i = 0; i < 50; ++i) dispatch::drainMain();
    EXPECT_EQ(port->commands(), std::vector<std::string>{"startFresh"});
    EXPECT_TRUE(fs::exists(s->savedSessionURL()));
    EXPECT_EQ(s->lastError(), std::nullopt);
    s->process.reset();
    // Without a process its session goes and it starts like any stopped machine.
    run(store->startFresh(s));
    EXPECT_FALSE(fs::exists(s->savedSessionURL()));
    EXPECT_EQ(s->status(), MachineStatus::starting);
}

}  // namespace
}  // namespace brisel
