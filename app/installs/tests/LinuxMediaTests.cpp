#include "app/installs/LinuxMedia.h"

#include "app/installs/ISO9660.h"
#include "app/installs/ReleaseChecksums.h"
#include "app/installs/tests/ISOFixtures.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::runShell;
using testing::ISOFixture;
using testing::makeISO;
using testing::readWhole;
using testing::shellOutput;
using Files = std::map<std::string, std::string>;

const fs::path debianNetboot = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/grub/grub.cfg";

std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const BriselError& error) {
        return error.what();
    }
    return "(no refusal)";
}

// GRUB's own parser checks the menu's syntax.
void expectValidGrubScript(const fs::path& folder, const std::string& text) {
    if (std::system("command -v grub-script-check >/dev/null") != 0) return;
    testing::writeWhole(folder / "check.cfg", text);
    EXPECT_EQ(std::system(("grub-script-check '" + (folder / "check.cfg").string() + "'").c_str()), 0) << text;
}

// The byte offsets (from 0) at which two files differ, as cmp -l lists them.
std::vector<uint64_t> changedBytes(const fs::path& before, const fs::path& after) {
    std::istringstream lines(shellOutput("cmp -l '" + before.string() + "' '" + after.string() + "'"));
    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    std::string old, now;
    while (lines >> offset >> old >> now) offsets.push_back(offset - 1);
    return offsets;
}

bool within(uint64_t offset, const ISO9660::Location& location) {
    return offset >= location.offset && offset < location.offset + static_cast<uint64_t>(location.size);
}

std::string padded(std::string text, size_t size) {
    text.resize(size, '\n');
    return text;
}

TEST(LinuxMediaMenus, UbuntuAndFedoraMenus) {
    EXPECT_EQ(LinuxMedia::ubuntuMenu(true),
              "set timeout=0\nset default=0\nmenuentry \"Install Ubuntu\" {\n    set gfxpayload=keep\n"
              "    linux  /casper/vmlinuz autoinstall --- fbcon=font:TER16x32 plymouth.ignore-serial-consoles "
              "console=hvc0 console=tty0\n    initrd /casper/initrd\n}\n");
    EXPECT_NE(LinuxMedia::ubuntuMenu(false).find("autoinstall --- quiet splash plymouth."), std::string::npos);
    EXPECT_EQ(LinuxMedia::fedoraMenu("Fedora-E-dvd-aarch64-44"),
              "set default=\"0\"\nset timeout=0\nsearch --no-floppy --set=root -l 'Fedora-E-dvd-aarch64-44'\n"
              "menuentry 'Install' --class red --class gnu-linux --class gnu --class os {\n"
              "\tlinux /images/pxeboot/vmlinuz inst.stage2=hd:LABEL=Fedora-E-dvd-aarch64-44 "
              "inst.ks=hd:LABEL=OEMDRV:/ks.cfg plymouth.ignore-serial-consoles console=hvc0 console=tty0 quiet\n"
              "\tinitrd /images/pxeboot/initrd.img\n}\n");
    testing::TemporaryFolder folder;
    for (bool terminal : {true, false}) expectValidGrubScript(folder.path(), LinuxMedia::ubuntuMenu(terminal));
    expectValidGrubScript(folder.path(), LinuxMedia::fedoraMenu("Fedora-E-dvd-aarch64-44"));
}

TEST(LinuxMediaMenus, PopOSKeepsItsOwnArgumentsAndSkipsABareLinuxLine) {
    const std::string grub =
        "if loadfont /boot/grub/font.pf2 ; then\n  set gfxmode=auto\nfi\nmenuentry \"Pop_OS\" {\n  linux\n"
        "  linux\t/casper_pop-os_24.04_arm64/vmlinuz.efi boot=casper live-media-path=/casper_pop-os_24.04_arm64 "
        "hostname=pop-os quiet splash --- $extra\n  initrd /casper_pop-os_24.04_arm64/initrd.gz\n}\n";
    auto built = LinuxMedia::popOSMenu(grub);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built,
              "set timeout=0\nset default=0\nmenuentry \"Install Pop_OS\" {\n    set gfxpayload=keep\n"
              "    linux  /casper_pop-os_24.04_arm64/vmlinuz.efi boot=casper live-media-path=/casper_pop-os_24.04_arm64 "
              "hostname=pop-os systemd.mount-extra=LABEL=BRISELSETUP:/run/brisel:vfat:ro "
              "systemd.run=/run/brisel/install.sh systemd.run_success_action=poweroff systemd.run_failure_action=none "
              "plymouth.ignore-serial-consoles console=hvc0 console=tty0\n"
              "    initrd /casper_pop-os_24.04_arm64/initrd.gz\n}\n");
    testing::TemporaryFolder folder;
    expectValidGrubScript(folder.path(), *built);
    EXPECT_FALSE(LinuxMedia::popOSMenu("menuentry x {\n linux /vmlinuz\n}\n")) << "no initrd line";
}

TEST(LinuxMediaMenus, DebianKeepsOnlyOrdinaryArgumentsBeforeTheSeparator) {
    const std::string grub = "menuentry 'Install' {\n linux /install.a64/vmlinuz vga=788 preseed/url=x priority=low "
                             "auto-install/enable=true hostname=kali --- quiet\n initrd /install.a64/initrd.gz\n}\n";
    auto kali = LinuxMedia::debianMenu(grub, LinuxDistribution::kali);
    ASSERT_TRUE(kali);
    EXPECT_EQ(*kali,
              "set timeout=0\nset default=0\nsearch --no-floppy --set=brisel --label BRISELSETUP\n"
              "menuentry \"Install Kali Linux\" {\n    set gfxpayload=keep\n"
              "    linux  /install.a64/vmlinuz vga=788 hostname=kali auto=true priority=critical "
              "preseed/file=/brisel/preseed.cfg --- quiet\n"
              "    initrd /install.a64/initrd.gz newc:brisel/preseed.cfg:($brisel)/preseed.cfg "
              "newc:brisel/install.sh:($brisel)/install.sh\n}\n");
    auto brisel = LinuxMedia::debianMenu(grub, LinuxDistribution::briselOS);
    ASSERT_TRUE(brisel);
    EXPECT_NE(brisel->find("menuentry \"Install Brisel OS\" {"), std::string::npos);
    testing::TemporaryFolder folder;
    expectValidGrubScript(folder.path(), *kali);
}

TEST(LinuxMediaMenus, OmarchyNeedsItsEntryAndItsLiveKernel) {
    const std::string grub = "set live_kernel=vmlinuz-linux\n"
                             "menuentry 'Omarchy' --class arch --id 'archlinux' {\n"
                             "  linux /arch/boot/aarch64/${live_kernel} archisobasedir=arch\n"
                             "  initrd /arch/boot/aarch64/initramfs-linux.img\n}\n"
                             "menuentry 'Other' {\n  linux /other\n}\n";
    auto built = LinuxMedia::omarchyMenu(grub);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, "insmod part_gpt\ninsmod iso9660\ninsmod all_video\nset timeout=0\nset default=0\n"
                      "menuentry \"Install Omarchy\" {\n    set gfxpayload=keep\n"
                      "    linux /arch/boot/aarch64/vmlinuz-linux archisobasedir=arch "
                      "systemd.mask=systemd-networkd-wait-online.service\n"
                      "    initrd /arch/boot/aarch64/initramfs-linux.img\n}\n");
    testing::TemporaryFolder folder;
    expectValidGrubScript(folder.path(), *built);
    EXPECT_FALSE(LinuxMedia::omarchyMenu(grub.substr(grub.find('\n') + 1))) << "${live_kernel} without its value";
    EXPECT_FALSE(LinuxMedia::omarchyMenu("menuentry 'Omarchy' --id 'other' {\n linux /a\n initrd /b\n}\n"));
}

// A disk's file rewritten in place: the image keeps its size and only the file's bytes change.
class BootMenuTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;

    void rewriteChangingOnly(const fs::path& image, LinuxDistribution distribution, bool terminal,
                             const std::vector<std::string>& paths) {
        const fs::path before = folder / "before.iso";
        fs::copy_file(image, before, fs::copy_options::overwrite_existing);
        std::vector<ISO9660::Location> places;
        for (const auto& path : paths) places.push_back(*ISO9660::find(path, image));
        LinuxMedia::rewriteBootMenu(image, distribution, terminal);
        EXPECT_EQ(fs::file_size(image), fs::file_size(before));
        auto changed = changedBytes(before, image);
        EXPECT_FALSE(changed.empty());
        for (uint64_t offset : changed)
            EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const auto& place) { return within(offset, place); }))
                << "byte " << offset << " lies outside the replaced files";
        // Running again writes nothing new.
        const std::string once = fileSHA256(image);
        LinuxMedia::rewriteBootMenu(image, distribution, terminal);
        EXPECT_EQ(fileSHA256(image), once);
    }

    std::string fileOf(const fs::path& image, const std::string& path) {
        auto location = ISO9660::find(path, image);
        if (!location) return {};
        return readWhole(image).substr(location->offset, static_cast<size_t>(location->size));
    }
};

TEST_F(BootMenuTest, DebiansNetbootMenuBecomesKaliAndBriselOSInstalls) {
    if (!fs::exists(debianNetboot)) GTEST_SKIP() << "needs debian-installer-12-netboot-arm64";
    const std::string original = readWhole(debianNetboot);
    for (auto distribution : {LinuxDistribution::kali, LinuxDistribution::briselOS}) {
        auto image = makeISO(folder, "debian.iso", ISOFixture{Files{{"boot/grub/grub.cfg", original}}, "Debian 12 arm64 n"});
        rewriteChangingOnly(image, distribution, false, {"/boot/grub/grub.cfg"});
        const std::string title = distribution == LinuxDistribution::kali ? "Kali Linux" : "Brisel OS";
        const std::string expected =
            "set timeout=0\nset default=0\nsearch --no-floppy --set=brisel --label BRISELSETUP\n"
            "menuentry \"Install " + title + "\" {\n    set gfxpayload=keep\n"
            "    linux  /debian-installer/arm64/linux  auto=true priority=critical preseed/file=/brisel/preseed.cfg --- quiet\n"
            "    initrd /debian-installer/arm64/initrd.gz newc:brisel/preseed.cfg:($brisel)/preseed.cfg "
            "newc:brisel/install.sh:($brisel)/install.sh\n}\n";
        const std::string written = fileOf(image, "/boot/grub/grub.cfg");
        EXPECT_EQ(written, padded(expected, original.size()));
        expectValidGrubScript(folder.path(), written);
        // What the disk shows through another reader.
        runShell("rm -rf '" + (folder / "out").string() + "' && xorriso -osirrox on -indev '" + image.string() +
                 "' -extract /boot/grub/grub.cfg '" + (folder / "out").string() + "' >/dev/null 2>&1");
        EXPECT_EQ(readWhole(folder / "out"), written);
    }
}

TEST_F(BootMenuTest, FedoraMenusAreReplacedWithTheirCopiesInsideEfiboot) {
    const std::string old = "set default=\"1\"\n" + std::string(900, '#') + "\nmenuentry 'Install Fedora 44' {\n}\n";
    const fs::path tree = folder / "efi";
    fs::create_directories(tree / "EFI" / "BOOT");
    testing::writeWhole(tree / "EFI" / "BOOT" / "grub.cfg", old);
    testing::writeWhole(tree / "EFI" / "BOOT" / "fallback.cfg", old);
    testing::writeWhole(tree / "EFI" / "BOOT" / "other.txt", "unrelated");
    runShell("cd '" + folder.path().string() + "' && truncate -s 8M efiboot.img && mformat -i efiboot.img -v ANACONDA :: && "
             "mcopy -s -i efiboot.img efi/EFI ::/");
    const std::string efiboot = readWhole(folder / "efiboot.img");
    auto image = makeISO(folder, "fedora.iso",
                         ISOFixture{Files{{"EFI/BOOT/grub.cfg", old}, {"images/efiboot.img", efiboot}}, "Fedora-E-dvd-aarch64-44"});
    rewriteChangingOnly(image, LinuxDistribution::fedora, false, {"/EFI/BOOT/grub.cfg", "/images/efiboot.img"});
    const std::string expected = padded(LinuxMedia::fedoraMenu("Fedora-E-dvd-aarch64-44"), old.size());
    EXPECT_EQ(fileOf(image, "/EFI/BOOT/grub.cfg"), expected);
    // Both copies inside the FAT image changed with it, and the FAT image is still sound.
    testing::writeWhole(folder / "efiboot.out", fileOf(image, "/images/efiboot.img"));
    EXPECT_EQ(shellOutput("mtype -i '" + (folder / "efiboot.out").string() + "' ::/EFI/BOOT/grub.cfg"), expected);
    EXPECT_EQ(shellOutput("mtype -i '" + (folder / "efiboot.out").string() + "' ::/EFI/BOOT/fallback.cfg"), expected);
    EXPECT_EQ(shellOutput("mtype -i '" + (folder / "efiboot.out").string() + "' ::/EFI/BOOT/other.txt"), "unrelated");
    EXPECT_EQ(std::system(("fsck.fat -n '" + (folder / "efiboot.out").string() + "' >/dev/null 2>&1").c_str()), 0);

    // Copies are searched for piece by piece: one across the first boundary of 4 MiB and one near the
    // end are both found.
    std::string raw(9u << 20, '\0');
    raw.replace((4u << 20) - 100, old.size(), old);
    raw.replace((9u << 20) - old.size() - 1, old.size(), old);
    auto straddling = makeISO(folder, "pieces.iso",
                              ISOFixture{Files{{"EFI/BOOT/grub.cfg", old}, {"images/efiboot.img", raw}}, "Fedora-E-dvd-aarch64-44"});
    rewriteChangingOnly(straddling, LinuxDistribution::fedora, false, {"/EFI/BOOT/grub.cfg", "/images/efiboot.img"});
    const std::string rewritten = fileOf(straddling, "/images/efiboot.img");
    EXPECT_EQ(rewritten.substr((4u << 20) - 100, old.size()), expected);
    EXPECT_EQ(rewritten.substr((9u << 20) - old.size() - 1, old.size()), expected);
    EXPECT_EQ(rewritten.find(old), std::string::npos);

    // Without efiboot.img only the menu itself changes (CentOS Stream's rule is the same).
    auto bare = makeISO(folder, "centos.iso", ISOFixture{Files{{"EFI/BOOT/grub.cfg", old}}, "CentOS-Stream-10"});
    rewriteChangingOnly(bare, LinuxDistribution::centOS, false, {"/EFI/BOOT/grub.cfg"});
    EXPECT_EQ(fileOf(bare, "/EFI/BOOT/grub.cfg"), padded(LinuxMedia::fedoraMenu("CentOS-Stream-10"), old.size()));
}

TEST_F(BootMenuTest, UbuntuMenusFitExactlyOrAreRefused) {
    const std::string desktop = "sources:\n  - id: ubuntu-desktop-minimal\n";
    const std::string menu = LinuxMedia::ubuntuMenu(false);
    // Exactly as long as the new menu: written with no line feed added.
    std::string old = "set timeout=30\n" + std::string(menu.size() - 15, '#');
    auto exact = makeISO(folder, "exact.iso",
                         ISOFixture{Files{{"boot/grub/grub.cfg", old}, {"casper/install-sources.yaml", desktop}}});
    rewriteChangingOnly(exact, LinuxDistribution::ubuntu, false, {"/boot/grub/grub.cfg"});
    EXPECT_EQ(fileOf(exact, "/boot/grub/grub.cfg"), menu);

    // One byte too short for the new menu: refused, the image untouched.
    old.pop_back();
    auto tight = makeISO(folder, "tight.iso",
                         ISOFixture{Files{{"boot/grub/grub.cfg", old}, {"casper/install-sources.yaml", desktop}}});
    const std::string before = fileSHA256(tight);
    EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(tight, LinuxDistribution::ubuntu, false); }),
              "Brisel can't go on: the new /boot/grub/grub.cfg is too long.");
    EXPECT_EQ(fileSHA256(tight), before);

    // The edition must match the disk's sources; a disk without them is neither.
    auto server = makeISO(folder, "server.iso",
                          ISOFixture{Files{{"boot/grub/grub.cfg", "set timeout=5\n" + std::string(600, '#')},
                                           {"casper/install-sources.yaml", "sources:\n  - id: ubuntu-server\n"}}});
    rewriteChangingOnly(server, LinuxDistribution::ubuntu, true, {"/boot/grub/grub.cfg"});
    EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(server, LinuxDistribution::ubuntu, false); }),
              "Brisel can't go on: the install disk isn't Ubuntu Desktop's.");
    auto none = makeISO(folder, "none.iso", ISOFixture{Files{{"boot/grub/grub.cfg", "set timeout=5\n"}}});
    EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(none, LinuxDistribution::ubuntu, true); }),
              "Brisel can't go on: the install disk isn't Ubuntu Server's.");
    EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(none, LinuxDistribution::ubuntu, false); }),
              "Brisel can't go on: the install disk isn't Ubuntu Desktop's.");
}

TEST_F(BootMenuTest, PopOSAndOmarchyAreRewrittenOnceAndUnknownDisksRefused) {
    const std::string pop = "if loadfont /boot/grub/font.pf2 ; then\n  set gfxmode=auto\nfi\nmenuentry \"Pop_OS\" {\n"
                            "  linux /casper/vmlinuz.efi boot=casper quiet splash ---\n  initrd /casper/initrd.gz\n}\n" +
                            std::string(800, '#') + "\n";
    auto popImage = makeISO(folder, "pop.iso", ISOFixture{Files{{"boot/grub/grub.cfg", pop}}});
    rewriteChangingOnly(popImage, LinuxDistribution::popOS, false, {"/boot/grub/grub.cfg"});
    EXPECT_EQ(fileOf(popImage, "/boot/grub/grub.cfg"), padded(*LinuxMedia::popOSMenu(pop), pop.size()));

    const std::string omarchy = "set live_kernel=vmlinuz-linux\nmenuentry 'Omarchy' --id 'archlinux' {\n"
                                "  linux /arch/boot/${live_kernel}\n  initrd /arch/boot/initramfs.img\n}\n" +
                                std::string(600, '#') + "\n";
    auto omarchyImage = makeISO(folder, "omarchy.iso", ISOFixture{Files{{"boot/grub/grub.cfg", omarchy}}});
    rewriteChangingOnly(omarchyImage, LinuxDistribution::omarchy, false, {"/boot/grub/grub.cfg"});

    struct Case {
        const char* what;
        Files files;
        LinuxDistribution distribution;
        std::string refusal;
    } cases[] = {
        {"no menu", Files{{"README", "x"}}, LinuxDistribution::popOS, "the install disk has no /boot/grub/grub.cfg"},
        {"another start", Files{{"boot/grub/grub.cfg", "set timeout=5\n" + pop}}, LinuxDistribution::popOS,
         "the install disk's /boot/grub/grub.cfg isn't the one Brisel knows"},
        {"no kernel line", Files{{"boot/grub/grub.cfg", "set timeout=5\nmenuentry x {\n}\n"}}, LinuxDistribution::kali,
         "the install disk's /boot/grub/grub.cfg isn't the one Brisel knows"},
        {"no Fedora menu", Files{{"README", "x"}}, LinuxDistribution::fedora, "the install disk has no /EFI/BOOT/grub.cfg"},
        {"a menu over a mebibyte", Files{{"EFI/BOOT/grub.cfg", "set default=0\n" + std::string(1 << 20, '#')}},
         LinuxDistribution::fedora, "the install disk's /EFI/BOOT/grub.cfg isn't the one Brisel knows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = makeISO(folder, "case.iso", ISOFixture{c.files});
        const std::string before = fileSHA256(image);
        EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(image, c.distribution, false); }),
                  "Brisel can't go on: " + c.refusal + ".");
        EXPECT_EQ(fileSHA256(image), before);
    }
    testing::writeWhole(folder / "plain.iso", std::string(70000, 'x'));
    EXPECT_EQ(refusal([&] { LinuxMedia::rewriteBootMenu(folder / "plain.iso", LinuxDistribution::centOS, false); }),
              "Brisel can't go on: the install disk isn't an ISO image.");
}

}  // namespace
}  // namespace brisel
