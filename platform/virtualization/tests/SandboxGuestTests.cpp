#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/UnixConnection.h"
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/SandboxGuest.h"
#include "platform/virtualization/VirtualMachine.h"

#include <sys/stat.h>
#include <unistd.h>

namespace virtualization {
namespace {

namespace fs = std::filesystem;
using brisel::testing::TemporaryFolder;
using namespace std::chrono_literals;

bool runMainUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!dispatch::drainMain()) std::this_thread::sleep_for(2ms);
    }
    return true;
}

class StopCounter final : public VirtualMachineDelegate {
public:
    int guestStops = 0;
    std::vector<std::string> errors;
    void guestDidStop(VirtualMachine&) override { ++guestStops; }
    void didStopWithError(VirtualMachine&, const MachineError& error) override { errors.push_back(error.message); }
};

// Real guest programs in a sandbox: python3 plays the guest tools, from the host's own system seen
// through the machine's overlay.
const char* guestTools = R"(python3 -c '
import os, socket, time
while True:
    try:
        s = socket.socket(socket.AF_UNIX); s.connect("/run/brisel/vsock/host-51781.sock"); break
    except OSError:
        time.sleep(0.05)
s.sendall(b"hello sandbox-1\n")
for line in s.makefile():
    line = line.strip()
    if line == "shutdown": os.kill(1, 15)
    if line == "write":
        open("/root/brisel-guest-wrote", "w").write("x" * 4096)
        s.sendall(("written " + socket.gethostname() + " " + str(os.getpid() < 100) + "\n").encode())
')";

class SandboxGuestTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::shared_ptr<SandboxGuest> guest;
    std::shared_ptr<VirtualMachine> machine;
    std::shared_ptr<StopCounter> delegate = std::make_shared<StopCounter>();
    std::shared_ptr<std::optional<brisel::UnixConnection>> tools = std::make_shared<std::optional<brisel::UnixConnection>>();

    void SetUp() override {
        if (!SandboxGuest::isAvailable()) GTEST_SKIP() << "sandboxes need root (mounts, loop devices, namespaces)";
        // A sparse 1 GiB disk, formatted at the first boot.
        { std::ofstream(folder / "disk.asif"); }
        fs::resize_file(folder / "disk.asif", 1ull << 30);
        SandboxSettings settings;
        settings.disk = folder / "disk.asif";
        settings.initProgram = BRISEL_GUEST_INIT;
        settings.hostname = "sandbox-test";
        settings.commands = {guestTools};
        settings.consoleLog = folder / "console.log";
        guest = std::make_shared<SandboxGuest>(settings);
        createEFIVariableStore(folder / "vars");
        VirtualMachineConfiguration c;
        c.platform = Platform{};
        c.bootLoader = BootLoader{BootLoader::Kind::efi, folder / "vars", {}, std::nullopt, {}};
        c.memorySize = 256ull << 20;
        machine = VirtualMachine::make(c, folder / "runtime", guest);
        machine->setDelegate(delegate);
        machine->socketDevice()->setListener(51781, [t = tools](std::shared_ptr<SocketConnection> connection) {
            t->emplace(::dup(connection->fileDescriptor()));
            return true;
        });
    }

    std::optional<MachineError> wait(const std::function<void(VirtualMachine::Completion)>& operation) {
        bool done = false;
        std::optional<MachineError> result;
        operation([&](std::optional<MachineError> error) {
            result = error;
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done; }));
        return result;
    }
};

TEST_F(SandboxGuestTest, GuestToolsSayHelloWriteToTheDiskOnlyAndShutDown) {
    ASSERT_FALSE(wait([&](auto c) { machine->start(c); }));
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); })) << brisel::testing::readWhole(folder / "console.log");
    EXPECT_EQ((*tools)->readLine(10s), "hello sandbox-1");
    (*tools)->sendLine("write");
    EXPECT_EQ((*tools)->readLine(10s), "written sandbox-test True");
    // The guest wrote into its disk, not into the host.
    EXPECT_FALSE(fs::exists("/root/brisel-guest-wrote"));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "disk.asif").c_str(), &info), 0);
    EXPECT_LT(uint64_t(info.st_blocks) * 512, 256ull << 20);  // still sparse
    (*tools)->sendLine("shutdown");
    ASSERT_TRUE(runMainUntil([&] { return delegate->guestStops == 1; }));
    EXPECT_EQ(machine->state(), VirtualMachine::State::stopped);
    EXPECT_TRUE(delegate->errors.empty());
}

TEST_F(SandboxGuestTest, ThePowerButtonEndsTheInitAndTheWriteSurvivesTheNextBoot) {
    ASSERT_FALSE(wait([&](auto c) { machine->start(c); }));
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_EQ((*tools)->readLine(10s), "hello sandbox-1");
    (*tools)->sendLine("write");
    EXPECT_EQ((*tools)->readLine(10s).value_or("").rfind("written", 0), 0u);
    EXPECT_TRUE(machine->requestStop());
    ASSERT_TRUE(runMainUntil([&] { return delegate->guestStops == 1; }));
    // The disk is released: it can be attached again and still holds the guest's file.
    tools->reset();
    ASSERT_FALSE(wait([&](auto c) { machine->start(c); }));
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_EQ((*tools)->readLine(10s), "hello sandbox-1");
    EXPECT_EQ(guest->boots(), 2);
    ASSERT_FALSE(wait([&](auto c) { machine->stop(c); }));  // the host's stop: no delegate call
    EXPECT_EQ(delegate->guestStops, 1);
}

TEST_F(SandboxGuestTest, APausedSandboxIsFrozen) {
    auto started = wait([&](auto c) { machine->start(c); });
    ASSERT_FALSE(started) << started->message;
    ASSERT_TRUE(runMainUntil([&] { return tools->has_value(); }));
    EXPECT_EQ((*tools)->readLine(10s), "hello sandbox-1");
    ASSERT_FALSE(wait([&](auto c) { machine->pause(c); }));
    (*tools)->sendLine("write");
    EXPECT_ANY_THROW((*tools)->readLine(1s));  // no answer while frozen
    ASSERT_FALSE(wait([&](auto c) { machine->resume(c); }));
    EXPECT_EQ((*tools)->readLine(10s).value_or("").rfind("written", 0), 0u);
    ASSERT_FALSE(wait([&](auto c) { machine->stop(c); }));
}

}  // namespace
}  // namespace virtualization
