#include "app/installs/LinuxISO.h"

#include "app/installs/InstallError.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using testing::ISOFixture;
using testing::makeISO;
using Files = std::map<std::string, std::string>;

const std::string ubuntuSources = "sources:\n  - id: ubuntu-desktop-minimal\n";
const std::string serverSources = "sources:\n  - id: ubuntu-server-minimal\n  - id: ubuntu-server\n";
const std::string popGrub = "linux /casper_pop-os_24.04_arm64/vmlinuz.efi boot=casper live-media-path=/casper_pop-os_24.04_arm64 quiet\n";

struct Case {
    const char* name;
    std::string fileName;
    ISOFixture fixture;
    std::optional<LinuxISO> expected;
    std::string refusal;
};

std::vector<Case> cases() {
    using D = LinuxDistribution;
    using E = LinuxEdition;
    return {
        {"Ubuntu desktop", "ubuntu-24.04.1-desktop-arm64.iso",
         {Files{{".disk/info", "Ubuntu 24.04.1 LTS \"Noble Numbat\" - Release arm64 (20240827)"},
                {"casper/install-sources.yaml", ubuntuSources}},
          "Ubuntu 24.04.1 LTS arm64"},
         LinuxISO{D::ubuntu, "24.04.1 LTS", "24.04.1", E::desktop}, ""},
        {"Ubuntu desktop for PCs", "ubuntu.iso",
         {Files{{".disk/info", "Ubuntu 24.04.1 LTS \"Noble Numbat\" - Release amd64 (20240827)"},
                {"casper/install-sources.yaml", ubuntuSources}}},
         std::nullopt, "This Ubuntu ISO is for Intel and AMD PCs. Choose the one for Arm (arm64)."},
        {"Ubuntu Server", "ubuntu-26.04-live-server-arm64.iso",
         {Files{{".disk/info", "Ubuntu-Server 26.04.1 LTS \"Resolute\" - Release arm64"},
                {"casper/install-sources.yaml", serverSources}},
          "Ubuntu-Server 26.04.1 LTS arm64"},
         LinuxISO{D::ubuntu, "26.04.1 LTS", "26.04.1", E::terminal}, ""},
        {"Ubuntu Server 22.04 falls back", "old-server.iso",
         {Files{{".disk/info", "Ubuntu-Server 22.04.4 LTS \"Jammy\" - Release arm64"},
                {"casper/install-sources.yaml", serverSources}},
          "UBUNTU_SERVER"},
         LinuxISO{std::nullopt, "Ubuntu-Server 22.04.4 LTS", "UBUNTU_SERVER", std::nullopt}, ""},
        {"Pop!_OS", "pop-os_24.04_arm64_generic_3.iso",
         {Files{{".disk/info", "Pop_OS 24.04 \"Noble\" - Release arm64"},
                {"boot/grub/grub.cfg", popGrub},
                {"casper_pop-os_24.04_arm64/filesystem.manifest", "bash\t5.2\ndistinst\t0.3\n"}},
          "Pop_OS 24.04 arm64"},
         LinuxISO{D::popOS, "24.04 LTS", "24.04-3", std::nullopt}, ""},
        {"Pop!_OS 25.04 is no long-term release", "pop.iso",
         {Files{{".disk/info", "Pop_OS 25.04 - Release arm64"},
                {"boot/grub/grub.cfg", popGrub},
                {"casper_pop-os_24.04_arm64/filesystem.manifest", "distinst\t1\n"}}},
         LinuxISO{D::popOS, "25.04", "25.04", std::nullopt}, ""},
        {"Kali weekly", "kali-linux-2025-W24-installer-arm64.iso",
         {Files{{".disk/info", "Kali GNU/Linux Rolling \"Kali-rolling\" - Official arm64 NETINST"},
                {"install.a64/initrd.gz", "x"},
                {"simple-cdd/kali.postinst", "x"}}},
         LinuxISO{D::kali, "2025-W24", "2025-W24-netinst", std::nullopt}, ""},
        {"Kali without a version", "my-kali.iso",
         {Files{{".disk/info", "Kali GNU/Linux Rolling - Official arm64 DVD"},
                {"install.a64/initrd.gz", "x"},
                {"simple-cdd/kali.postinst", "x"}}},
         LinuxISO{D::kali, "Rolling", "Rolling", std::nullopt}, ""},
        {"Kali for PCs", "kali.iso", {Files{{".disk/info", "Kali GNU/Linux 2025.2 - Official amd64 NETINST"}}},
         std::nullopt, "This Kali Linux ISO is for Intel and AMD PCs. Choose the one for Arm (arm64)."},
        {"Omarchy release candidate", "omarchy.iso",
         {Files{{"arch/version", "1"},
                {"arch/aarch64/omarchy-root.img.zst", "x"},
                {"arch/pkglist.aarch64.txt", "base 1-1\nomarchy-settings 3.1.0rc2-1\n"}},
          "OMARCHY_202601"},
         LinuxISO{D::omarchy, "3.1.0 RC2", "3.1.0-rc2", std::nullopt}, ""},
        {"Omarchy for PCs", "omarchy.iso",
         {Files{{"arch/version", "1"}, {"arch/x86_64/omarchy-root.img.zst", "x"}}, "OMARCHY_202601"},
         std::nullopt, "This Omarchy ISO is for Intel and AMD PCs. Choose the one for Arm (aarch64)."},
        {"Fedora", "Fedora-Everything-netinst-aarch64-40-1.14.iso",
         {Files{{".discinfo", "1713212422.2\n40\naarch64\n"}, {"images/install.img", "x"}, {"images/pxeboot/vmlinuz", "x"}},
          "Fedora-E-dvd-aarch64-40"},
         LinuxISO{D::fedora, "40", "40-1.14", std::nullopt}, ""},
        {"Fedora for ppc64le", "fedora.iso", {Files{{".discinfo", "1\n40\nppc64le\n"}}, "Fedora-E-dvd-ppc64le-40"},
         std::nullopt, "This Fedora ISO is for ppc64le. Choose the one for Arm (aarch64)."},
        {"CentOS Stream for PCs", "centos.iso", {Files{{".discinfo", "1\n10\nx86_64\n"}}, "CentOS-Stream-10-BaseOS-x86_64"},
         std::nullopt, "This CentOS Stream ISO is for Intel and AMD PCs. Choose the one for Arm (aarch64)."},
        {"CentOS Stream 10", "CentOS-Stream-10-20261006.0-aarch64-boot.iso",
         {Files{{".discinfo", "1\n10\naarch64\n"}, {"images/install.img", "x"}, {"images/pxeboot/vmlinuz", "x"}},
          "CentOS-Stream-10-BaseOS-aarch64"},
         LinuxISO{D::centOS, "10", "10-20261006.0", std::nullopt}, ""},
        {"CentOS Stream 8 falls back to its label", "c8.iso",
         {Files{{".discinfo", "1\n8\naarch64\n"}, {"images/install.img", "x"}, {"images/pxeboot/vmlinuz", "x"}},
          "CentOS-Stream-8-aarch64-dvd"},
         LinuxISO{std::nullopt, "CentOS 8", "CentOS-Stream-8-aarch64-dvd", std::nullopt}, ""},
        {"an unknown image for PCs", "other.iso", {Files{{"EFI/BOOT/BOOTX64.EFI", "x"}}, "OTHER"},
         std::nullopt, "This ISO is for Intel and AMD PCs. Choose one for Arm (arm64 or aarch64)."},
        {"an unknown image for RISC-V", "other.iso", {Files{{"EFI/BOOT/BOOTRISCV64.EFI", "x"}}, "OTHER"},
         std::nullopt, "This ISO isn't for Arm. Choose one for Arm (arm64 or aarch64)."},
        {"both loaders: accepted", "both.iso",
         {Files{{"EFI/BOOT/BOOTX64.EFI", "x"}, {"EFI/BOOT/BOOTAA64.EFI", "x"},
                {".treeinfo", "[general]\nfamily = Rocky\n[release]\n name = Rocky Linux \nversion=9.4\n"}},
          "ROCKY"},
         LinuxISO{std::nullopt, "Rocky Linux 9.4", "ROCKY", std::nullopt}, ""},
        {"Debian's info text", "debian.iso",
         {Files{{".disk/info", "Debian GNU/Linux 12.5.0 \"Bookworm\" - Official arm64 NETINST with firmware"}},
          "Debian 12.5.0 arm64 n"},
         LinuxISO{std::nullopt, "Debian GNU/Linux 12.5.0", "Debian 12.5.0 arm64 n", std::nullopt}, ""},
        {"nothing but a name", "My Own Linux.iso", {Files{{"readme", "x"}}, ""},
         LinuxISO{std::nullopt, "My Own Linux", "My Own Linux", std::nullopt}, ""},
    };
}

TEST(LinuxISO, RecognisesInstallersAndRefusesOtherProcessors) {
    testing::TemporaryFolder folder;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        ISOFixture fixture = c.fixture;
        if (fixture.volume.empty()) fixture.options += " -V ''";
        auto image = makeISO(folder, c.fileName, fixture);
        try {
            LinuxISO found = LinuxISO::identify(image);
            ASSERT_TRUE(c.expected) << "accepted as " << found.version;
            EXPECT_EQ(found.distribution, c.expected->distribution);
            EXPECT_EQ(found.version, c.expected->version);
            EXPECT_EQ(found.build, c.expected->build);
            EXPECT_EQ(found.edition, c.expected->edition);
        } catch (const InstallError& error) {
            EXPECT_EQ(error.kind(), InstallError::Case::unsupportedLinuxISO);
            EXPECT_EQ(error.what(), c.refusal);
        }
        std::filesystem::remove(image);
    }
}

TEST(LinuxISO, FilesThatAreNoImagesAreRefused) {
    testing::TemporaryFolder folder;
    testing::writeWhole(folder / "notes.iso", std::string(40000, 'x'));
    for (const auto& file : {folder / "notes.iso", folder / "missing.iso"}) {
        try {
            LinuxISO::identify(file);
            ADD_FAILURE() << "accepted";
        } catch (const InstallError& error) {
            EXPECT_STREQ(error.what(), "This file isn't an ISO image.");
        }
    }
}

TEST(LinuxISO, ServerSourcesAndLiveMediaPath) {
    EXPECT_TRUE(isUbuntuServerSources("sources:\n  - id: ubuntu-server\n"));
    EXPECT_TRUE(isUbuntuServerSources("id:ubuntu-server"));
    EXPECT_FALSE(isUbuntuServerSources("  - id: ubuntu-server-minimal\n"));
    EXPECT_EQ(LinuxISO::liveMediaPath("x live-media-path=//casper_a/more y"), "casper_a");
    EXPECT_EQ(LinuxISO::liveMediaPath("live-media-path= x"), std::nullopt);
}

}  // namespace
}  // namespace brisel
