#include "app/installs/InstallBundle.h"

#include "app/installs/ASIFImage.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/tests/ISOFixtures.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/DecodingError.h"
#include "shared/model/LibraryPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;

class InstallBundleTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    fs::path bundle = folder / "New.brisel";
    LibraryPaths paths{folder / "library"};
    MachineConfig config;

    // The room check sees a roomy drive: the tests are about the bundle, not this machine's disk.
    BundlePreparation roomy() {
        BundlePreparation preparation;
        InstallSpace::Volumes volumes = InstallSpace::Volumes::live();
        volumes.free = [](const fs::path&) { return std::optional<int64_t>(int64_t(1) << 50); };
        preparation.volumes = volumes;
        return preparation;
    }

    InstallBundleTest() {
        ASIFImage::setDiskutilPath(BRISEL_DISKUTIL);
        fs::create_directories(bundle);
        fs::create_directories(paths.root);
        config.name = "New";
    }
    ~InstallBundleTest() override { ASIFImage::setDiskutilPath({}); }

    OSImage ubuntu(const fs::path& where) { return testing::ubuntuImage(folder, where); }
};

TEST_F(InstallBundleTest, ALinuxBundleGetsItsDiskAnswersAndARewrittenCopy) {
    writeWhole(bundle / "vars.fd", "an earlier attempt");
    writeWhole(bundle / "install.img", "an earlier attempt");
    const OSImage image = ubuntu(folder / "Downloads");
    const std::string original = fileSHA256(folder / "Downloads" / "u.iso");
    const MachineInstallation record = prepareBundle(bundle, image, config, paths, roomy());
    EXPECT_EQ(record.installer, "install.iso");
    EXPECT_EQ(record.source, "Downloads");
    EXPECT_FALSE(fs::exists(bundle / "vars.fd"));
    EXPECT_FALSE(fs::exists(bundle / "install.img"));
    EXPECT_EQ(fs::file_size(bundle / "disk.asif"), 1'000'000'000'000u);
    struct stat status {};
    ::stat((bundle / "disk.asif").c_str(), &status);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);
    EXPECT_EQ(shellOutput("blkid -p -O 1048576 -s LABEL -o value '" + (bundle / "answers.img").string() + "'"), "CIDATA\n");
    EXPECT_EQ(fileSHA256(folder / "Downloads" / "u.iso"), original) << "the installer outside the bundle is never changed";
    EXPECT_NE(readWhole(bundle / "install.iso").find("autoinstall --- quiet splash"), std::string::npos);
    const BaseManifest manifest = BaseManifest::read(bundle);
    EXPECT_EQ(manifest.guest, GuestOS::linux);
    EXPECT_EQ(manifest.diskSize, 1'000'000'000'000);
    EXPECT_EQ(manifest.minimumCPUCount, 2);
}

TEST_F(InstallBundleTest, AnInstallerDownloadedIntoTheBundleIsUsedWhereItIs) {
    const OSImage image = ubuntu(bundle / ".installer");
    const MachineInstallation record = prepareBundle(bundle, image, config, paths, roomy());
    EXPECT_EQ(record.installer, ".installer/u.iso");
    EXPECT_FALSE(fs::exists(bundle / "install.iso"));
    EXPECT_NE(readWhole(bundle / ".installer" / "u.iso").find("autoinstall --- quiet splash"), std::string::npos);
}

TEST_F(InstallBundleTest, AWindowsBundleAndItsFirmware) {
    fs::create_directories(folder / "scratch");
    writeWhole(folder / "Win11_24H2_Arm64.iso", "installer bytes");
    OSImage image;
    image.guest = GuestOS::windows;
    image.version = "11";
    image.build = "24H2";
    image.fileName = "Win11_24H2_Arm64.iso";
    image.folder = folder.path();
    image.isDVD = true;
    image.isKept = false;
    config.account.name = "anna";
    config.account.password = "pw";
    BundlePreparation preparation = roomy();
    preparation.scratch = folder / "scratch";
    preparation.windowsTimeZone = "UTC";
    try {
        prepareBundle(bundle, image, config, paths, preparation);
        ADD_FAILURE() << "prepared without the firmware";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Brisel can't go on: the Windows firmware is missing from Brisel.");
    }
    preparation.makeWindowsVars = [](const fs::path& file) { writeWhole(file, "vars"); };
    const MachineInstallation record = prepareBundle(bundle, image, config, paths, preparation);
    EXPECT_EQ(record.installer, "install.iso");
    EXPECT_EQ(record.isDVD, true);
    EXPECT_EQ(readWhole(bundle / "install.iso"), "installer bytes");
    EXPECT_EQ(readWhole(bundle / "vars.fd"), "vars");
    EXPECT_NE(shellOutput("qemu-img info '" + (bundle / "disk.qcow2").string() + "'").find("1000000000000 bytes"), std::string::npos);
    const std::string answers = shellOutput("mtype -i '" + (bundle / "answers.img").string() + "@@1M' ::/autounattend.xml");
    EXPECT_NE(answers.find("<UILanguage>en-US</UILanguage>"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(folder / "scratch")) << "the answer file never stays";
}

TEST_F(InstallBundleTest, MacOSIsRefusedHere) {
    OSImage image;
    image.guest = GuestOS::macOS;
    image.version = "26.6.2";
    image.build = "25G83";
    image.fileName = "r.ipsw";
    image.folder = folder.path();
    writeWhole(folder / "r.ipsw", "restore");
    try {
        prepareBundle(bundle, image, config, paths, roomy());
        ADD_FAILURE() << "prepared";
    } catch (const BriselError& error) {
        EXPECT_STREQ(error.what(),
                     "This Mac can't run macOS 26.6.2 (25G83) in a virtual machine. A Mac can only run its own macOS version or an older one.");
    }
}

}  // namespace
}  // namespace brisel
