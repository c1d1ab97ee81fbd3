#include "app/installs/TransferOpening.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/library/Machine.h"
#include "app/library/ImportProgress.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Task.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/MachineConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::writeWhole;

class TransferOpeningTest : public testing::LibraryFixture {
protected:
    testing::TemporaryFolder scratch;
    fs::path bundle = scratch / "Work Mac.brisel";
    fs::path file = scratch / "Work Mac.briselvm";
    MachineConfig original = config("Work Mac", 0, GuestOS::windows);

    void SetUp() override {
        LibraryFixture::SetUp();
        fs::create_directories(bundle);
        fs::create_directories(scratch / "Downloads");
        {
            std::ofstream disk(bundle / "disk.qcow2", std::ios::binary);
            disk << testing::pattern(1 << 20);
        }
        fs::resize_file(bundle / "disk.qcow2", 64u << 20);
        writeWhole(bundle / "vars.fd", testing::pattern(4096, 5));
        BaseManifest base;
        base.guest = GuestOS::windows;
        base.build = "26100";
        base.version = "11";
        base.write(bundle);
        original.cpuCount = 64;
        original.memorySize = 100ull << 30;
        original.hardwareID = UUID::random();
        original.startsAtLogin = true;
        compress(original);
    }

    void compress(const MachineConfig& config) {
        std::error_code ignored;
        fs::remove(file, ignored);
        MachineTransfer::compressFiles(bundle, MachineTransfer::transferFileNames(bundle, GuestOS::windows),
                                       MachineTransfer::transferConfiguration(config).encode(), file, {}, {});
    }

    MachineTransfer::Arrival arrival() {
        MachineTransfer::Arrival arrival;
        arrival.downloads = scratch / "Downloads";
        arrival.limits = [](const BaseImage&) {
            MachineTransfer::ArrivalLimits limits;
            limits.cpuLower = 2;
            limits.cpuUpper = 8;
            limits.roundMemoryMB = [](uint64_t mebibytes) { return std::min<uint64_t>(mebibytes, 16384) / 1024 * 1024; };
            return std::optional(limits);
        };
        return arrival;
    }

    size_t stagingFolders() {
        size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(paths.virtualMachines(), error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().stem().string();
            count += UUID::parse(name).has_value();
        }
        return count;
    }
};

TEST_F(TransferOpeningTest, ATransferFileOpensAsANewMachineOfTheLibrary) {
    MachineStore store(paths);
    store.load();
    fs::create_directories(paths.virtualMachines() / "Work Mac.brisel");
    auto existing = std::make_shared<Machine>(paths.virtualMachines() / "Work Mac.brisel", original);
    store.add({existing});

    auto first = MachineTransfer::openTransferFile(file, store, arrival());
    const MachineConfig& opened = first->config();
    EXPECT_EQ(opened.name, "Work Mac 2");
    EXPECT_NE(opened.id, original.id);
    EXPECT_NE(opened.macAddress, original.macAddress);
    EXPECT_NE(opened.hardwareID, original.hardwareID);
    EXPECT_FALSE(opened.startsAtLogin);
    EXPECT_EQ(opened.cpuCount, 8);
    EXPECT_EQ(opened.memorySize, 16ull << 30);
    ASSERT_EQ(opened.sharedFolders.size(), 1u);
    EXPECT_EQ(opened.sharedFolders.front().path, (scratch / "Downloads").string());
    EXPECT_FALSE(opened.sharedFolders.front().isReadOnly);
    EXPECT_EQ(first->folder(), paths.virtualMachines() / "Work Mac 2.brisel");
    EXPECT_EQ(std::system(("cmp -s '" + (bundle / "disk.qcow2").string() + "' '" + (first->folder() / "disk.qcow2").string() + "'").c_str()), 0);
    struct stat status {};
    ::stat((first->folder() / "disk.qcow2").c_str(), &status);
    EXPECT_LT(status.st_blocks * 512, 8 << 20) << "the disk's holes are punched again";
    EXPECT_EQ(store.machines().size(), 2u);
    EXPECT_TRUE(store.pendingFolders.empty());
    EXPECT_EQ(stagingFolders(), 0u);

    auto second = MachineTransfer::openTransferFile(file, store, arrival());
    EXPECT_EQ(second->config().name, "Work Mac 3");
    EXPECT_NE(second->config().id, first->config().id);
}

TEST_F(TransferOpeningTest, RefusalsLeaveNoStagingFolder) {
    MachineStore store(paths);
    store.load();
    // A configuration that names a disk the file does not bring.
    fs::remove(bundle / "disk.qcow2");
    compress(original);
    try {
        MachineTransfer::openTransferFile(file, store, arrival());
        ADD_FAILURE() << "opened";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "“Work Mac.briselvm” isn't a VM compressed for transfer, or something in it is missing.");
    }
    EXPECT_EQ(stagingFolders(), 0u);
    // Cancelled while unpacking.
    std::ofstream(bundle / "disk.qcow2", std::ios::binary) << testing::pattern(1 << 20);
    compress(original);
    MachineTransfer::Arrival cancelled = arrival();
    cancelled.isCancelled = [] { return true; };
    EXPECT_THROW(MachineTransfer::openTransferFile(file, store, cancelled), dispatch::Cancelled);
    EXPECT_EQ(stagingFolders(), 0u);
    EXPECT_TRUE(store.machines().empty());
}

TEST_F(TransferOpeningTest, TheLibraryOpensOneTransferAtATimeAndFreesItsSlot) {
    MachineStore store(paths);
    store.load();
    std::vector<std::string> titles;
    auto token = store.observe([&](MachineStore::Property property) {
        if (property == MachineStore::Property::importing && store.importing()) titles.push_back(store.importing()->title);
    });
    auto open = [&](dispatch::Task<std::shared_ptr<Machine>> task) {
        std::optional<dispatch::Result<std::shared_ptr<Machine>>> result;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<std::shared_ptr<Machine>> r) { result.emplace(std::move(r)); });
        for (int i = 0; i < 5000 && !result; ++i)
            if (!dispatch::drainMain()) ::usleep(2000);
        return result;
    };
    int docked = 0;
    store.neighbours.placeDockApp = [&](Machine&) {
        ++docked;
        throw std::runtime_error("a Dock app that can't be written is no error");
    };
    auto opened = open(MachineTransfer::openTransferFileInLibrary(file, store, arrival()));
    ASSERT_TRUE(opened && opened->succeeded());
    EXPECT_EQ(docked, 1);
    EXPECT_EQ(opened->value()->config().name, "Work Mac");
    EXPECT_EQ(titles, (std::vector<std::string>{"Adding \u201cWork Mac\u201d"}));
    EXPECT_FALSE(store.importing());
    // A failing opening frees the slot too and leaves no staging folder.
    fs::remove(bundle / "disk.qcow2");
    compress(original);
    auto refused = open(MachineTransfer::openTransferFileInLibrary(file, store, arrival()));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->succeeded());
    EXPECT_FALSE(store.importing());
    EXPECT_EQ(stagingFolders(), 0u);
    EXPECT_EQ(store.machines().size(), 1u);
}

}  // namespace
}  // namespace brisel
