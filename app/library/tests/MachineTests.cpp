#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/MachineConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class MachineTest : public LibraryFixture {
protected:
};

ino_t inodeOf(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_ino;
}

TEST_F(MachineTest, ObserversHearOnlyRealChanges) {
    MachineConfig c = config("A");
    Machine machine(makeBundle(c), c);
    std::vector<Machine::Property> heard;
    auto token = machine.observe([&](Machine::Property p) { heard.push_back(p); });
    machine.setCanRestart(false);
    machine.setLastError(std::nullopt);
    machine.setConfig(machine.config());
    EXPECT_TRUE(heard.empty());
    int64_t before = revision();
    machine.setCanRestart(true);
    MachineConfig renamed = machine.config();
    renamed.name = "B";
    machine.setConfig(renamed);
    EXPECT_EQ(heard, (std::vector{Machine::Property::canRestart, Machine::Property::config}));
    EXPECT_EQ(revision(), before + 1);
    MachineConfig other = machine.config();
    other.cpuCount = 8;
    machine.setConfig(other);  // a change, but not of the name
    EXPECT_EQ(revision(), before + 1);
    machine.setFolder(folder() / "elsewhere.brisel");
    EXPECT_EQ(revision(), before + 2);
    token.reset();
    machine.setCanRestart(false);
    EXPECT_EQ(heard.size(), 4u);
}

TEST_F(MachineTest, CreationReadsTheBundle) {
    MachineConfig c = config("Win", 0, GuestOS::windows);
    c.session = MachineHardware{};
    c.diskLimit = 4096;
    fs::path bundle = makeBundle(c);
    {
        Machine stopped(bundle, c);
        EXPECT_EQ(stopped.status(), MachineStatus::stopped);
        EXPECT_FALSE(stopped.config().session);  // no saved state: the session record is dropped in memory
        EXPECT_TRUE(MachineConfigFile::read(bundle).session);
        ASSERT_TRUE(stopped.ownBase());
        EXPECT_EQ(stopped.ownBase()->manifest.build, "b1");
        EXPECT_EQ(stopped.diskUsage(), 0);
        EXPECT_FALSE(stopped.isOverDiskLimit());
    }
    fs::create_directories(bundle / "Suspended Session");
    writeFile(bundle / "disk.qcow2", std::string(8192, 'x'));
    fs::remove(bundle / "base.json");
    Machine suspended(bundle, c);
    EXPECT_EQ(suspended.status(), MachineStatus::suspended);
    EXPECT_TRUE(suspended.config().session);
    EXPECT_FALSE(suspended.ownBase());
    EXPECT_GE(suspended.diskUsage(), 8192);
    EXPECT_TRUE(suspended.isOverDiskLimit());
}

TEST_F(MachineTest, SaveKeepsWhatTheMachineProcessOwns) {
    MachineConfig c = config("A");
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    // The process records what it learned from the guest.
    MachineConfigFile::update(bundle, [](MachineConfig& file) {
        file.isProvisioned = true;
        file.account.name = "ann";
        file.guestVersion = GuestVersion{"Ubuntu 24.04", "x"};
        file.displayRecoveries = 3;
        file.view = MachineView::appsOnMac;
        file.session = MachineHardware{};
        file.cpuCount = 1;
    });
    MachineConfig edited = machine.config();
    edited.cpuCount = 6;
    edited.name = "Renamed";
    machine.setConfig(edited);
    machine.saveConfig(false);
    MachineConfig written = MachineConfigFile::read(bundle);
    EXPECT_EQ(written.cpuCount, 6);
    EXPECT_EQ(written.name, "Renamed");
    EXPECT_TRUE(written.isProvisioned);
    EXPECT_EQ(written.account.name, "ann");
    EXPECT_EQ(written.guestVersion->name, "Ubuntu 24.04");
    EXPECT_EQ(written.displayRecoveries, 3);
    EXPECT_EQ(written.view, MachineView::appsOnMac);
    EXPECT_FALSE(written.session);  // not kept: memory's (none) is written
    EXPECT_FALSE(machine.config().isProvisioned);  // the save does not change memory
    machine.saveConfig(true);
    EXPECT_FALSE(MachineConfigFile::read(bundle).session);  // the file's (none, after the last save)
}

TEST_F(MachineTest, SaveOverADamagedFileWritesMemory) {
    MachineConfig c = config("A");
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    writeFile(bundle / "config.json", "{not json");
    machine.saveConfig(true);
    EXPECT_EQ(MachineConfigFile::read(bundle).name, "A");
}

TEST_F(MachineTest, RecordInstallation) {
    MachineConfig c = config("A");
    c.installation = MachineInstallation{};
    c.installation->source = "ubuntu";
    fs::path bundle = makeBundle(c);
    fs::remove(bundle / "base.json");
    Machine machine(bundle, c);
    machine.recordInstallation(std::nullopt);
    EXPECT_FALSE(MachineConfigFile::read(bundle).installation);
    EXPECT_FALSE(machine.config().installation);
    EXPECT_EQ(machine.config().baseBuild, "b1");
    EXPECT_FALSE(machine.ownBase());

    // With base.json back and config.json gone, a new file comes from memory with the base's build.
    BaseManifest base;
    base.build = "25B78";
    base.write(bundle);
    fs::remove(bundle / "config.json");
    MachineInstallation record;
    record.source = "file";
    record.isInstalled = true;
    machine.recordInstallation(record);
    MachineConfig written = MachineConfigFile::read(bundle);
    EXPECT_EQ(written.baseBuild, "25B78");
    EXPECT_EQ(written.installation, record);
    EXPECT_EQ(machine.config().baseBuild, "25B78");
}

TEST_F(MachineTest, RecordInstallationLeavesMemoryWhenTheWriteFails) {
    MachineConfig c = config("A");
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    // A folder where config.json should be can be neither read nor replaced, by root either.
    fs::remove(bundle / "config.json");
    fs::create_directories(bundle / "config.json" / "x");
    MachineInstallation record;
    record.source = "x";
    EXPECT_ANY_THROW(machine.recordInstallation(record));
    EXPECT_FALSE(machine.config().installation);
    EXPECT_ANY_THROW(machine.setAccountName("zed", std::nullopt));
    EXPECT_EQ(machine.config().account.name, "");
}

TEST_F(MachineTest, SetAccountName) {
    MachineConfig c = config("A");
    c.account.name = "ann";
    c.account.fullName = "Ann";
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    machine.process = MachineProcess::open(::getpid());
    ino_t before = inodeOf(bundle / "config.json");
    machine.setAccountName("ann", std::nullopt);
    machine.setAccountName("ann", std::string("Ann"));
    EXPECT_EQ(inodeOf(bundle / "config.json"), before);  // nothing written
    EXPECT_TRUE(port->posts.empty());
    machine.setAccountName("bob", std::nullopt);
    EXPECT_EQ(MachineConfigFile::read(bundle).account.name, "bob");
    EXPECT_EQ(MachineConfigFile::read(bundle).account.fullName, "Ann");
    EXPECT_EQ(machine.config().account.name, "bob");
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0], (MachineCommandPost{"reloadSettings", c.id.string(), std::nullopt, std::nullopt}));
    machine.process.reset();
    machine.setAccountName("cy", std::string("Cy"));
    EXPECT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(machine.config().account.fullName, "Cy");
}

TEST_F(MachineTest, AutoSignInSetUpIsSavedKeepingTheSession) {
    MachineConfig c = config("A");
    fs::path bundle = makeBundle(c);
    Machine machine(bundle, c);
    MachineConfigFile::update(bundle, [](MachineConfig& file) { file.session = MachineHardware{}; });
    machine.setAutoSignInSetUp(true);
    MachineConfig written = MachineConfigFile::read(bundle);
    EXPECT_TRUE(written.autoSignInSetUp);
    EXPECT_TRUE(written.session);
}

TEST_F(MachineTest, DerivedProperties) {
    MachineConfig linux = config("L");
    Machine stopped(makeBundle(linux), linux);
    EXPECT_TRUE(stopped.canKeepRunningState());
    MachineConfig running = stopped.config();
    running.session = MachineHardware{};
    running.session->gpuAcceleration = true;
    stopped.setConfig(running);
    EXPECT_FALSE(stopped.canKeepRunningState());

    MachineConfig provisioned = config("P");
    provisioned.isProvisioned = true;
    EXPECT_FALSE(Machine(makeBundle(provisioned), provisioned).needsAccountPassword());
    MachineConfig fresh = config("F");
    EXPECT_TRUE(Machine(makeBundle(fresh), fresh).needsAccountPassword());

    MachineConfig bare = config("Bare");
    fs::path bundle = makeBundle(bare);
    fs::remove(bundle / "base.json");
    Machine noBase(bundle, bare);
    EXPECT_EQ(noBase.systemDescription(), "Linux (b1)");
    noBase.reloadOwnBase();
    EXPECT_EQ(Machine(makeBundle(config("With")), config("With")).systemDescription(), "Linux 24.04");
}

}  // namespace
}  // namespace brisel
