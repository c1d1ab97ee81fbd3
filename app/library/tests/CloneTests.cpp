#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "shared/model/MachineReport.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/BaseImage.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/files/tests/BtrfsLoopMount.h"

#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class CloneTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        paths.createFolders();
        store = std::make_unique<MachineStore>(paths);
    }
    void TearDown() override {
        store.reset();
        LibraryFixture::TearDown();
    }
    std::shared_ptr<Machine> add(MachineConfig c, const std::vector<std::string>& files) {
        fs::path bundle = makeBundle(c);
        for (const auto& file : files) std::ofstream(bundle / file) << file;
        auto machine = std::make_shared<Machine>(bundle, c);
        store->add({machine});
        return machine;
    }
    template <class T>
    dispatch::Result<T> run(dispatch::Task<T> task) {
        std::optional<dispatch::Result<T>> outcome;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> r) { outcome = r; });
        for (int i = 0; i < 20000 && !outcome; ++i)
            if (!dispatch::drainMain()) ::usleep(100);
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(dispatch::Result<T>(std::make_exception_ptr(std::runtime_error("did not end"))));
    }
    static std::string failure(dispatch::Result<std::shared_ptr<Machine>> result) {
        try {
            result.value();
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
    std::unique_ptr<MachineStore> store;
};

TEST_F(CloneTest, ClonesGetTheirOwnIdentityBesideTheSource) {
    MachineConfig c = config("Work Mac", 0, GuestOS::linux);
    c.startsAtLogin = true;
    auto source = add(c, {"disk.asif", "efi-vars.bin", "first-start.img"});
    auto other = add(config("Other", 1), {});
    KeptPasswords::writeKeychainItem("secret", source->id(), "Work Mac");
    auto first = run(store->clone(source));
    ASSERT_TRUE(first.succeeded()) << failure(first);
    auto copy = first.value();
    EXPECT_EQ(copy->config().name, "Work Mac Clone");
    EXPECT_EQ(copy->folder(), paths.virtualMachines() / "Work Mac Clone.brisel");
    EXPECT_EQ(store->machines()[1], copy);  // right after the source
    EXPECT_NE(copy->id(), source->id());
    EXPECT_NE(copy->config().macAddress, source->config().macAddress);
    EXPECT_FALSE(copy->config().startsAtLogin);
    EXPECT_TRUE(fs::exists(copy->folder() / "disk.asif"));
    EXPECT_TRUE(fs::exists(copy->folder() / "base.json"));
    EXPECT_FALSE(fs::exists(copy->folder() / "first-start.img"));
    EXPECT_EQ(KeptPasswords::readKeychainItem(copy->id()), "secret");
    EXPECT_TRUE(store->pendingFolders.empty());
    EXPECT_EQ(MachineConfigFile::read(source->folder()).id, source->id());  // the source is untouched

    EXPECT_EQ(run(store->clone(source)).value()->config().name, "Work Mac Clone 2");
    EXPECT_EQ(run(store->clone(source)).value()->config().name, "Work Mac Clone 3");
    (void)other;
}

TEST_F(CloneTest, PlatformFilesByGuest) {
    MachineConfig w = config("Win", 0, GuestOS::windows);
    auto windows = add(w, {"disk.qcow2", "vars.fd", "tpm.state"});
    auto copy = run(store->clone(windows)).value();
    EXPECT_EQ(LibraryFixture::readFile(copy->folder() / "tpm.state"), "tpm.state");
    EXPECT_FALSE(copy->config().hardwareID.has_value());

    MachineConfig m = config("Mac", 1, GuestOS::macOS);
    m.hardwareID = UUID::random();
    auto mac = add(m, {"disk.asif", "aux.img", "hardware-model.bin", "machine-identifier.bin"});
    auto macCopy = run(store->clone(mac)).value();
    ASSERT_TRUE(macCopy->config().hardwareID.has_value());
    EXPECT_NE(*macCopy->config().hardwareID, *m.hardwareID);
    EXPECT_NE(LibraryFixture::readFile(macCopy->folder() / "machine-identifier.bin"), "machine-identifier.bin");
    EXPECT_EQ(LibraryFixture::readFile(macCopy->folder() / "aux.img"), "aux.img");
}

TEST_F(CloneTest, RefusalsAndNames) {
    EXPECT_EQ(store->uniqueName("Fedora"), "Fedora VM 1");
    MachineConfig installing = config("I");
    installing.installation = MachineInstallation{};
    auto i = add(installing, {});
    EXPECT_EQ(failure(run(store->clone(i))), "\u201CI\u201D is still installing its system. Clone it once it's installed.");
    auto s = add(config("S", 1), {});
    s->setStatus(MachineStatus::suspended);
    EXPECT_EQ(failure(run(store->clone(s))), "Shut down \u201CS\u201D to clone it.");
    add(config("Ubuntu VM 4", 2), {});
    EXPECT_EQ(store->uniqueName("Ubuntu"), "Ubuntu VM 5");
    EXPECT_EQ(store->machines().size(), 3u);
}

TEST_F(CloneTest, CreateMachineKeepsTheHardwareWithinLimits) {
    BaseImage base;
    base.folder = folder() / "Base OS" / "noble";
    fs::create_directories(base.folder);
    base.manifest.guest = GuestOS::linux;
    base.manifest.build = "noble";
    base.manifest.version = "24.04";
    base.manifest.write(base.folder);
    fs::path disk = folder() / "base.disk";
    std::ofstream(disk) << "disk";
    EXPECT_THROW(store->createMachine(" \n", base, 4, 4096, 64, false, disk), BriselMessage);
    auto machine = store->createMachine(" a/b:c ", base, 100000, 5000, 1, true, disk);
    EXPECT_EQ(machine->folder(), paths.virtualMachines() / "a-b-c.brisel");
    EXPECT_EQ(machine->config().name, "a/b:c");
    EXPECT_LE(machine->config().cpuCount, 100000);
    EXPECT_EQ(machine->config().memorySize % (256ull << 20), 0u);
    EXPECT_EQ(machine->config().diskLimit, 20000000000);  // raised to the lower bound
    EXPECT_FALSE(machine->config().gpuAcceleration);      // Linux offers it only on newer hosts
    EXPECT_EQ(machine->config().account.name, "");
    EXPECT_EQ(store->machines().back(), machine);
}

TEST_F(CloneTest, ShuttingDownForACopy) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto stopped = add(config("Stopped"), {});
    std::optional<std::string> error;
    dispatch::spawn(dispatch::main(), store->shutDownForCopy(stopped, true), [&](dispatch::Result<void> r) {
        try {
            r.value();
            error = "";
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(error, "\u201CStopped\u201D didn't start, so it couldn't be shut down to compress it for transfer.");

    // A guest that ignores the shutdown: given up after three minutes, still running.
    auto running = add(config("Running", 1), {});
    running->setStatus(MachineStatus::running);
    error.reset();
    dispatch::spawn(dispatch::main(), store->shutDownForCopy(running, false), [&](dispatch::Result<void> r) {
        try {
            r.value();
            error = "";
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    for (int i = 0; i < 1900 && !error; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        for (int j = 0; j < 5; ++j) dispatch::drainMain();
    }
    EXPECT_EQ(error, "\u201CRunning\u201D didn't shut down, so it wasn't cloned.");
    EXPECT_EQ(running->status(), MachineStatus::running);

    // One that stops: returns at the next check.
    error.reset();
    dispatch::spawn(dispatch::main(), store->shutDownForCopy(running, false), [&](dispatch::Result<void> r) {
        try {
            r.value();
            error = "";
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    running->setStatus(MachineStatus::stopped);
    clock->advance(std::chrono::milliseconds(100));
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(error, "");
}

TEST_F(CloneTest, ClonesShareExtentsOnAVolumeThatClones) {
    files::testing::BtrfsLoopMount btrfs;
    if (!btrfs.available()) GTEST_SKIP() << btrfs.reason();
    store->addLocation(btrfs.path());
    MachineConfig c = config("Fat", 0, GuestOS::linux);
    fs::path bundle = makeBundle(c, btrfs.path());
    {
        std::ofstream disk(bundle / "disk.asif", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 16; ++i) disk << block;
    }
    ::sync();
    auto source = std::make_shared<Machine>(bundle, c);
    store->add({source});
    auto copy = run(store->clone(source));
    ASSERT_TRUE(copy.succeeded()) << failure(copy);
    ::sync();
    std::string command = "filefrag -v '" + (copy.value()->folder() / "disk.asif").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    EXPECT_NE(output.find("shared"), std::string::npos) << output;
}

}  // namespace
}  // namespace brisel
