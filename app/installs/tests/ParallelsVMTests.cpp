#include "app/installs/ParallelsVM.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::runShell;
using testing::readWhole;
using testing::writeWhole;
using Error = ParallelsImportError;

std::string config(const std::string& identification, const std::string& osType, const std::string& hardware,
                   const std::string& osNumber = "") {
    return "<?xml version='1.0'?>\n<ParallelsVirtualMachine>\n<Identification>" + identification +
           "</Identification>\n<Settings><General><OsType>" + osType + "</OsType><OsNumber>" + osNumber +
           "</OsNumber><SourceOsVersion>11 (24H2)</SourceOsVersion></General></Settings>\n<Hardware><Cpu><Number>4</Number></Cpu>"
           "<Memory><RAM>8192</RAM></Memory>" + hardware + "</Hardware>\n</ParallelsVirtualMachine>\n";
}

const std::string disks = "<Hdd><Enabled>0</Enabled><SystemName>other.hdd</SystemName></Hdd>"
                          "<Hdd><Enabled>1</Enabled><SystemName>harddisk.hdd</SystemName></Hdd>";

class ParallelsVMTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    fs::path bundle = folder / "Windows 11.pvm";

    ParallelsVMTest() {
        fs::create_directories(bundle / "harddisk.hdd");
        runShell("truncate -s 8M '" + (folder / "disk.raw").string() + "' && qemu-img convert -f raw -O parallels '" +
                 (folder / "disk.raw").string() + "' '" + (bundle / "harddisk.hdd" / "base.hds").string() + "'");
        writeWhole(bundle / "harddisk.hdd" / "DiskDescriptor.xml",
                   "<Parallels_disk_image><Disk_Parameters><Disk_size>16384</Disk_size></Disk_Parameters><StorageData><Storage>"
                   "<Image><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID><File>base.hds</File></Image></Storage>"
                   "</StorageData></Parallels_disk_image>");
    }

    std::string refusal() {
        try {
            ParallelsVM::read(bundle);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(ParallelsVMTest, ABundleIsReadIntoWhatTheImportNeeds) {
    writeWhole(bundle / "config.pvs", config("<VmName>Work PC</VmName><VmUuid>{8d3c0c59-1111-2222-3333-444455556666}</VmUuid>", "8", disks));
    ParallelsVM vm = ParallelsVM::read(bundle);
    EXPECT_EQ(vm.name, "Work PC");
    EXPECT_EQ(vm.id, "8d3c0c59-1111-2222-3333-444455556666");
    EXPECT_EQ(vm.guest, GuestOS::windows);
    EXPECT_EQ(vm.cpuCount, 4);
    EXPECT_EQ(vm.memorySize, 8'589'934'592u);
    EXPECT_EQ(vm.installedVersion, "11 (24H2)");
    EXPECT_EQ(vm.disk.size, 8 << 20);
    EXPECT_EQ(vm.distribution, std::nullopt);

    // Without a name or an identifier: the bundle's name and a new identifier each time.
    writeWhole(bundle / "config.pvs", config("", "9", disks, "2314"));
    ParallelsVM linux = ParallelsVM::read(bundle);
    EXPECT_EQ(linux.name, "Windows 11");
    EXPECT_EQ(linux.distribution, LinuxDistribution::ubuntu);
    EXPECT_NE(linux.id, ParallelsVM::read(bundle).id);

    // A disk given by its absolute path is used wherever it is.
    fs::rename(bundle / "harddisk.hdd", folder / "elsewhere.hdd");
    writeWhole(bundle / "config.pvs", config("", "8", "<Hdd><SystemName>" + (folder / "elsewhere.hdd").string() + "</SystemName></Hdd>"));
    EXPECT_EQ(ParallelsVM::read(bundle).disk.layers.front().file, folder / "elsewhere.hdd" / "base.hds");
}

TEST_F(ParallelsVMTest, MachinesThatCannotBeImported) {
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> files;
        std::string message;
    } cases[] = {
        {"not XML", "not xml", {}, "This isn't a Parallels Desktop virtual machine. Choose one ending in .macvm or .pvm."},
        {"another system", config("<VmName>Old</VmName>", "12", disks), {},
         "“Old” runs a system Brisel doesn't have yet. Brisel runs macOS, Windows and Linux."},
        {"suspended, before its disk", config("<VmName>S</VmName>", "8", ""), {"config.sav"},
         "Please shut down “S” in Parallels Desktop before importing it into Brisel."},
        {"a Mac without its auxiliary storage", config("<VmName>M</VmName>", "7", disks), {"machw.bin", "macid.bin"},
         "“M” is missing its aux.bin, so it can't be imported."},
        {"a Mac without two files", config("<VmName>M</VmName>", "7", disks), {"machw.bin"},
         "“M” is missing its macid.bin, so it can't be imported."},
        {"the first enabled disk has no folder", config("<VmName>D</VmName>", "8", "<Hdd></Hdd><Hdd><SystemName>harddisk.hdd</SystemName></Hdd>"),
         {}, "“D” is missing its hard disk, so it can't be imported."},
        {"no enabled disk", config("<VmName>D</VmName>", "8", "<Hdd><Enabled>0</Enabled><SystemName>harddisk.hdd</SystemName></Hdd>"),
         {}, "“D” is missing its hard disk, so it can't be imported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWhole(bundle / "config.pvs", c.config);
        for (const auto& file : c.files) writeWhole(bundle / file, "data");
        EXPECT_EQ(refusal(), c.message);
        for (const auto& file : c.files) fs::remove(bundle / file);
    }
    fs::remove(bundle / "config.pvs");
    EXPECT_EQ(refusal(), "This isn't a Parallels Desktop virtual machine. Choose one ending in .macvm or .pvm.");
}

TEST_F(ParallelsVMTest, AMachineWhoseLockIsHeldIsRunning) {
    writeWhole(bundle / "config.pvs", config("<VmName>Busy</VmName>", "8", disks));
    writeWhole(bundle / "vm.lock", "");
    EXPECT_EQ(refusal(), "") << "a lock that nobody holds is left over";
    pid_t child = -1;
    const std::string script = "exec 3<'" + (bundle / "vm.lock").string() + "'; echo held > '" + (folder / "held").string() + "'; exec sleep 30";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 500 && !fs::exists(folder / "held"); ++i) ::usleep(10'000);
    EXPECT_EQ(refusal(), "“Busy” is running in Parallels Desktop. Shut it down there, then import it.");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(refusal(), "");
}

TEST_F(ParallelsVMTest, AMacsFilesAreCopiedUnderOurNames) {
    writeWhole(bundle / "config.pvs", config("<VmName>Mac</VmName>", "7", disks));
    for (const char* file : {"machw.bin", "macid.bin", "aux.bin"}) writeWhole(bundle / file, std::string(file) + " bytes");
    ParallelsVM vm = ParallelsVM::read(bundle);
    fs::create_directories(folder / "base");
    vm.copyMacFiles(folder / "base");
    EXPECT_EQ(readWhole(folder / "base" / "hardware-model.bin"), "machw.bin bytes");
    EXPECT_EQ(readWhole(folder / "base" / "machine-identifier.bin"), "macid.bin bytes");
    EXPECT_EQ(readWhole(folder / "base" / "aux.img"), "aux.bin bytes");
    EXPECT_ANY_THROW(vm.copyMacFiles(folder / "base")) << "never over an existing file";
}

TEST(ParallelsListing, ListedOnceEachSortedByName) {
    testing::TemporaryFolder folder;
    for (const char* bundle : {"Parallels/Zeta.pvm", "Parallels/Alpha.macvm", "Parallels/Empty.pvm", "Elsewhere/Listed.pvm"}) {
        fs::create_directories(folder / bundle);
        if (std::string(bundle) != "Parallels/Empty.pvm") writeWhole(folder / bundle / "config.pvs", "<x/>");
    }
    writeWhole(folder / "list.xml",
               "<ParallelsDirectory><VirtualMachine><VmHome>\n " + (folder / "Elsewhere/Listed.pvm/config.pvs").string() +
                   " \n</VmHome><VmName> Beta </VmName></VirtualMachine><Group><VirtualMachine><VmHome>" +
                   (folder / "Parallels/Zeta.pvm").string() + "</VmHome><VmName>Gamma</VmName></VirtualMachine></Group>"
                   "<VirtualMachine><VmName>no home</VmName></VirtualMachine></ParallelsDirectory>");
    EXPECT_EQ(ParallelsListing::all(folder / "list.xml", folder.path()),
              (std::vector<ParallelsListing>{{"Alpha", folder / "Parallels/Alpha.macvm"},
                                             {"Beta", folder / "Elsewhere/Listed.pvm"},
                                             {"Gamma", folder / "Parallels/Zeta.pvm"}}));
    EXPECT_EQ(ParallelsListing::all(folder / "missing.xml", folder / "nowhere"), std::vector<ParallelsListing>{});
}

}  // namespace
}  // namespace brisel
