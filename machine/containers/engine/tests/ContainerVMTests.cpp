// The container VM's life: starts on demand, the agent's answer, removals recorded while it was off,
// stops, idle stops on the virtual clock. The machine is a stand-in whose agent records the scripts
// it is sent and answers them, so nothing runs on this machine's own files.
#include "machine/containers/engine/ContainerVM.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/tests/EngineHarness.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// A machine whose agent answers PING and SH over socket pairs; scripts are recorded.
class StandInGuest final : public LinuxGuest {
public:
    struct Shared {
        std::mutex lock;
        std::vector<std::string> scripts;
        std::atomic<int> starts{0}, stops{0};
        std::atomic<bool> failStart{false}, answers{true};
        int status = 0;
        LinuxGuest::Configuration configuration;
    };
    explicit StandInGuest(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    ~StandInGuest() override {
        for (auto& thread : m_threads) thread.join();
    }
    void start(const Configuration& configuration) override {
        if (m_shared->failStart) throw std::runtime_error("no hypervisor here");
        ++m_shared->starts;
        std::lock_guard guard(m_shared->lock);
        m_shared->configuration = configuration;
    }
    void stop() override { ++m_shared->stops; }
    int connect(uint32_t port) override {
        if (port != ContainerVM::agentPort || !m_shared->answers) throw ContainerError(500, "nothing listens");
        int ends[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        m_threads.emplace_back([shared = m_shared, end = ends[1]] { serve(*shared, end); });
        return ends[0];
    }

private:
    static void serve(Shared& shared, int end) {
        std::string line;
        char c;
        while (::recv(end, &c, 1, 0) == 1 && c != '\n') line += c;
        std::string answer;
        if (line == "PING") {
            answer = "PONG\n";
        } else if (line.starts_with("SH ")) {
            std::lock_guard guard(shared.lock);
            shared.scripts.push_back(line.substr(3));
            answer = "\n#EXIT " + std::to_string(shared.status);
        }
        ::send(end, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(end, SHUT_RDWR);
        ::close(end);
    }
    std::shared_ptr<Shared> m_shared;
    std::vector<std::thread> m_threads;
};

struct ContainerVMTest : ::testing::Test {
    ScratchFolder scratch{"vm"};
    ContainerPaths paths{scratch.path};
    std::shared_ptr<StandInGuest::Shared> shared = std::make_shared<StandInGuest::Shared>();
    std::unique_ptr<ContainerVM> vm;
    void SetUp() override {
        fs::create_directories(paths.linuxFolder(3));
        writeFileAtomically(paths.linuxFolder(3) / "Image", "kernel");
        writeFileAtomically(paths.linuxFolder(3) / "root.ext4", "root");
        makeVM();
    }
    void makeVM() {
        vm = std::make_unique<ContainerVM>(
            paths, [] { return std::pair<int64_t, int64_t>{2048, 2}; },
            [shared = shared] { return std::make_unique<StandInGuest>(shared); });
    }
    std::vector<std::string> scripts() {
        std::lock_guard guard(shared->lock);
        return shared->scripts;
    }
};

TEST_F(ContainerVMTest, StartsOnceForConcurrentWaitersAndAgainAfterAStop) {
    std::vector<std::thread> waiters;
    std::atomic<int> started{0};
    for (int index = 0; index < 4; ++index)
        waiters.emplace_back([&] {
            vm->waitUntilRunning();
            ++started;
        });
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(started, 4);
    EXPECT_EQ(shared->starts, 1);
    EXPECT_EQ(vm->boot(), 1);
    EXPECT_EQ(vm->state(), ContainerVM::State::running);
    EXPECT_EQ(shared->configuration.memoryMiB, 2048);
    EXPECT_EQ(shared->configuration.shares.front().first, "home");
    // The data disk is made sparse at its full size.
    struct stat status = {};
    ASSERT_EQ(::stat((scratch.path / "data.img").c_str(), &status), 0);
    EXPECT_EQ(uint64_t(status.st_size), ContainerVM::dataDiskSize);
    EXPECT_LT(status.st_blocks, 64);

    // Work of an earlier boot finds nothing; the current boot gets a tracked connection.
    EXPECT_FALSE(vm->connectIfRunning(ContainerVM::agentPort, 0));
    auto connection = vm->connectIfRunning(ContainerVM::agentPort, 1);
    ASSERT_TRUE(connection);
    vm->closeTracked(*connection);

    std::atomic<bool> stopped{false};
    vm->onStop = [&] { stopped = true; };
    vm->stop();
    for (int attempt = 0; attempt < 200 && !stopped; ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(vm->state(), ContainerVM::State::stopped);
    EXPECT_TRUE(stopped);
    vm->waitUntilRunning();
    EXPECT_EQ(vm->boot(), 2);
    EXPECT_EQ(shared->starts, 2);
}

TEST_F(ContainerVMTest, FailedStartsSayWhy) {
    fs::remove(paths.linuxFolder(3) / "Image");
    try {
        vm->waitUntilRunning();
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "The Linux kernel containers run on isn't on this Mac yet. Open Brisel › Settings › Containers, "
                                   "which downloads it.");
    }
    writeFileAtomically(paths.linuxFolder(3) / "Image", "kernel");
    shared->failStart = true;
    try {
        vm->waitUntilRunning();
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message(), "The container VM didn't start: no hypervisor here");
    }
    EXPECT_EQ(vm->state(), ContainerVM::State::stopped);
    // The next wait begins a new start.
    shared->failStart = false;
    vm->waitUntilRunning();
    EXPECT_EQ(vm->boot(), 1);
}

TEST_F(ContainerVMTest, RemovalsRecordedWhileOffRunAtTheNextStart) {
    {
        std::lock_guard pending(vm->pendingLock());
        EXPECT_TRUE(vm->recordPendingRemoval("/data/containers/abc"));
        EXPECT_TRUE(vm->recordPendingRemoval("/data/volumes/it's"));
        EXPECT_TRUE(vm->recordPendingRemoval("/etc/passwd"));
        EXPECT_TRUE(vm->recordPendingRemoval("/data/../etc"));
    }
    vm->waitUntilRunning();
    auto sent = scripts();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              "mkdir -p /data/.trash; t=$(mktemp -d /data/.trash/XXXXXX) || t=; i=0; for p in '/data/containers/abc' "
              "'/data/volumes/it'\\''s'; do i=$((i+1)); { [ -n \"$t\" ] && mv \"$p\" \"$t/$i\" 2>/dev/null; } || rm -rf \"$p\"; done; exit 0");
    EXPECT_NE(sent[1].find("rm -rf /data/.trash; sync; fstrim /data"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch.path / "pending-removals"));
    // While it runs, removals aren't recorded: they are done in the VM.
    std::lock_guard pending(vm->pendingLock());
    EXPECT_FALSE(vm->recordPendingRemoval("/data/containers/def"));
}

TEST_F(ContainerVMTest, AFailedFlushFailsTheStartAndKeepsTheList) {
    {
        std::lock_guard pending(vm->pendingLock());
        vm->recordPendingRemoval("/data/containers/abc");
    }
    shared->status = 1;
    try {
        vm->waitUntilRunning();
        ADD_FAILURE();
    } catch (const ContainerError& error) {
        EXPECT_EQ(error.message().rfind("The container VM started, but the files removed while it was off couldn't be removed.", 0), 0u);
    }
    EXPECT_TRUE(fs::exists(scratch.path / "pending-removals"));
}

TEST(ContainerVMRemovals, Batches) {
    auto line = [](size_t length) { return "/data/" + std::string(length - 8, 'x') + "\n"; };  // quoted: length characters
    EXPECT_EQ(ContainerVM::pendingRemovalBatches(line(24000) + line(24000)).size(), 2u);
    EXPECT_EQ(ContainerVM::pendingRemovalBatches(line(23999) + line(23999)).size(), 1u);
    EXPECT_EQ(ContainerVM::pendingRemovalBatches(line(48001)).size(), 1u);
    EXPECT_TRUE(ContainerVM::pendingRemovalBatches("/tmp/x\n/data/./x\n\n").empty());
}

TEST(ContainerVMCommandLine, SharesAreEscaped) {
    EXPECT_EQ(ContainerVM::commandLine({"/home/me"}),
              "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/me vmmode=engine");
    EXPECT_EQ(ContainerVM::commandLine({"/home/a b", "/var/t,1", "/tmp"}),
              "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/a%20b vmmode=engine "
              "vmshares=share0:/var/t%2C1,share1:/tmp");
}

TEST_F(ContainerVMTest, StopsWhenIdleOnTheVirtualClock) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    makeVM();
    vm->idleSeconds = 5;
    std::atomic<bool> busy{true};
    vm->isBusy = [&] { return busy.load(); };
    vm->waitUntilRunning();
    auto settle = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    settle();
    // Busy: ticks trim (the first tick after a boot) but never stop.
    clock->advance(std::chrono::seconds(16));
    settle();
    EXPECT_EQ(vm->state(), ContainerVM::State::running);
    auto sent = scripts();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "sync; fstrim /data"), sent.end());
    busy = false;
    clock->advance(std::chrono::seconds(15));
    for (int attempt = 0; attempt < 400 && vm->state() != ContainerVM::State::stopped; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(vm->state(), ContainerVM::State::stopped);
    EXPECT_EQ(shared->stops, 1);
    vm.reset();
}

}  // namespace
}  // namespace brisel::containers
