#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/LinuxRelease.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;

bool haveTool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null").c_str()) == 0; }

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);)
        if (each == line) return true;
    return false;
}

void expectShellcheckClean(const fs::path& folder, const std::string& script, const char* name) {
    if (!haveTool("shellcheck")) return;
    writeWhole(folder / name, script);
    EXPECT_EQ(std::system(("shellcheck -S error '" + (folder / name).string() + "'").c_str()), 0) << script;
}

void expectDebconfAccepts(const fs::path& folder, const std::string& preseed) {
    if (!haveTool("debconf-set-selections")) return;
    writeWhole(folder / "preseed.cfg", preseed);
    // debconf locks its database even to check; tests running side by side take turns.
    EXPECT_EQ(std::system(("flock /tmp/brisel-debconf-check.lock debconf-set-selections -c '" + (folder / "preseed.cfg").string() + "'")
                              .c_str()),
              0)
        << preseed;
}

TEST(DebianAnswers, KaliPreseeds) {
    testing::TemporaryFolder folder;
    const std::string desktop = LinuxMedia::kaliPreseed(false, false);
    expectDebconfAccepts(folder.path(), desktop);
    EXPECT_TRUE(hasLine(desktop, "d-i apt-setup/use_mirror boolean false"));
    EXPECT_TRUE(hasLine(desktop, "d-i pkgsel/upgrade select none"));
    EXPECT_TRUE(hasLine(desktop, "tasksel tasksel/first multiselect desktop-xfce, meta-default"));
    // A network-install disk turns the mirror on whatever the line above says.
    EXPECT_TRUE(hasLine(desktop, "d-i preseed/early_command string (tail -f -n +1 /var/log/syslog > /dev/hvc0 2>&1 &); "
                                 "if grep -q NETINST /cdrom/.disk/info; then debconf-set apt-setup/use_mirror true; fi"));
    EXPECT_TRUE(desktop.ends_with("d-i preseed/late_command string sh /brisel/install.sh\n"));
    EXPECT_TRUE(hasLine(desktop, "d-i passwd/root-password-crypted password *"));

    const std::string terminal = LinuxMedia::kaliPreseed(true, true);
    expectDebconfAccepts(folder.path(), terminal);
    EXPECT_TRUE(hasLine(terminal, "d-i apt-setup/use_mirror boolean true"));
    EXPECT_TRUE(hasLine(terminal, "d-i pkgsel/upgrade select full-upgrade"));
    EXPECT_TRUE(hasLine(terminal, "tasksel tasksel/first multiselect standard"));
    EXPECT_TRUE(hasLine(terminal, "d-i pkgsel/include string kali-linux-headless network-manager openssh-server"));
}

TEST(DebianAnswers, BriselOSPreseedNamesNoTaskAndItsArchive) {
    testing::TemporaryFolder folder;
    ReleaseHosts hosts;
    hosts.debianArchive = "mirror.example.org";
    ReleaseHosts::set(hosts);
    const std::string preseed = LinuxMedia::briselOSPreseed(true);
    ReleaseHosts::set({});
    expectDebconfAccepts(folder.path(), preseed);
    EXPECT_TRUE(hasLine(preseed, "d-i mirror/http/hostname string mirror.example.org"));
    EXPECT_TRUE(hasLine(preseed, "tasksel tasksel/first multiselect"));
    EXPECT_TRUE(hasLine(preseed, "d-i pkgsel/upgrade select full-upgrade"));
    EXPECT_TRUE(hasLine(preseed, "popularity-contest popularity-contest/participate boolean false"));
    EXPECT_TRUE(hasLine(preseed, "d-i base-installer/kernel/image string linux-image-arm64"));
    EXPECT_TRUE(hasLine(LinuxMedia::briselOSPreseed(false), "d-i pkgsel/upgrade select none"));
}

TEST(DebianAnswers, ScriptsPassShellcheck) {
    testing::TemporaryFolder folder;
    for (bool updates : {true, false}) {
        const std::string pop = LinuxMedia::popOSInstallScript(updates);
        EXPECT_EQ(pop.find("full-upgrade") != std::string::npos, updates);
        expectShellcheckClean(folder.path(), pop, "pop.sh");
    }
    for (bool terminal : {true, false}) expectShellcheckClean(folder.path(), LinuxMedia::kaliInstallScript(terminal), "kali.sh");
    expectShellcheckClean(folder.path(), LinuxMedia::briselOSInstallScript(), "brisel-os.sh");
}

TEST(DebianAnswers, KaliTerminalReplacesTheKernelArguments) {
    const std::string script = LinuxMedia::kaliInstallScript(true);
    EXPECT_NE(script.find("sed -i 's/^GRUB_CMDLINE_LINUX_DEFAULT=.*/GRUB_CMDLINE_LINUX_DEFAULT=\"fbcon=font:TER16x32 "
                          "plymouth.ignore-serial-consoles console=hvc0 console=tty0\"/' /target/etc/default/grub\n"),
              std::string::npos);
    EXPECT_NE(script.find("\nin-target systemctl set-default multi-user.target\n"), std::string::npos);
    EXPECT_NE(script.find("step \"Installing cloud-init\"\n"), std::string::npos);
    const std::string desktop = LinuxMedia::kaliInstallScript(false);
    EXPECT_NE(desktop.find("GRUB_CMDLINE_LINUX_DEFAULT=\"\\1 plymouth.ignore-serial-consoles"), std::string::npos);
}

// The Kali script runs against a scratch root with stand-ins for the installer's programs: without
// Kali's archive it tries five times with four pauses of 10 s, then installs from the disc and the
// first-start service, and the setup still writes cloud-init's settings.
TEST(DebianAnswers, KaliWithoutItsArchiveTakesTheOfflineBranch) {
    testing::TemporaryFolder folder;
    const std::string f = folder.path().string();
    for (const char* path : {"/target/etc/default", "/target/etc/systemd/system", "/target/etc/udev/rules.d",
                             "/target/etc/lightdm/lightdm.conf.d", "/target/tmp", "/cdrom/simple-cdd", "/bin"})
        fs::create_directories(f + path);
    writeWhole(folder / "target" / "etc" / "default" / "grub", "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash\"\n");
    writeWhole(folder / "target" / "etc" / "hosts", "127.0.0.1\tlocalhost\n127.0.1.1\tkali\n");
    writeWhole(folder / "cdrom" / "simple-cdd" / "kali.postinst", "true\n");
    const std::string log = f + "/calls.log";
    auto stub = [&](const std::string& name, const std::string& body) {
        writeWhole(folder / "bin" / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n" + body);
        fs::permissions(folder / "bin" / name, fs::perms(0755));
    };
    // The archive cannot be reached: every install from it fails.
    stub("in-target", "case \"$*\" in *Acquire::Retries=1\\ install*) exit 100 ;; esac\nexit 0\n");
    stub("sleep", "exit 0\n");
    stub("mount", "exit 0\n");
    stub("umount", "exit 0\n");
    std::string script = LinuxMedia::kaliInstallScript(false);
    for (const std::string root : {"/target", "/cdrom"})
        for (size_t at = script.find(root); at != std::string::npos; at = script.find(root, at + f.size() + root.size()))
            script.insert(at, f);
    writeWhole(folder / "install.sh", script);
    const std::string status =
        shellOutput("PATH='" + f + "/bin':\"$PATH\" sh '" + f + "/install.sh' >/dev/null 2>&1; echo $?");
    ASSERT_EQ(status, "0\n") << readWhole(log);
    const std::string calls = readWhole(log);
    size_t tries = 0, pauses = 0;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        tries += line.find("Acquire::Retries=1 install cloud-init spice-vdagent gir1.2-gtk-4.0") != std::string::npos;
        pauses += line == "sleep 10";
    }
    EXPECT_EQ(tries, 5u);
    EXPECT_EQ(pauses, 4u);
    EXPECT_NE(calls.find("-y install spice-vdagent gir1.2-gtk-4.0"), std::string::npos) << "from the install disc";
    EXPECT_NE(calls.find("in-target systemctl enable brisel-first-start.service"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "target" / "etc" / "systemd" / "system" / "brisel-first-start.service"));
    EXPECT_TRUE(fs::exists(folder / "target" / "usr" / "lib" / "brisel" / "first-start"));
    EXPECT_NE(readWhole(folder / "target" / "etc" / "cloud" / "cloud.cfg.d" / "90-brisel.cfg").find("datasource_list"),
              std::string::npos);
    EXPECT_EQ(readWhole(folder / "target" / "etc" / "default" / "grub"),
              "GRUB_TIMEOUT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash plymouth.ignore-serial-consoles console=hvc0 console=tty0\"\n");
    EXPECT_EQ(readWhole(folder / "target" / "etc" / "hosts"), "127.0.0.1\tlocalhost\n");
}

}  // namespace
}  // namespace brisel
