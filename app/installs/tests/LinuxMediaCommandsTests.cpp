#include "app/installs/LinuxMediaCommands.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using http::testing::runShell;
using testing::readWhole;
using testing::shellOutput;
using testing::writeWhole;
using D = LinuxDistribution;

bool has(const std::vector<std::string>& commands, std::string_view part) {
    return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c.find(part) != std::string::npos; });
}

std::string script(const std::vector<std::string>& commands) {
    std::string text = "#!/bin/sh\nset -e\n";
    for (const auto& command : commands) text += command + "\n";
    return text;
}

TEST(PostInstallCommands, UbuntuDesktopUnderCurtin) {
    const auto commands = LinuxMedia::postInstallCommands(D::ubuntu, "/target", false, "curtin in-target --target=/target -- ");
    const std::vector<std::string> expected = {
        "printf 'datasource_list: [ NoCloud, None ]\\n' > /target/etc/cloud/cloud.cfg.d/90-brisel.cfg",
        "mkdir -p /target/etc/systemd/system/gdm.service.d",
        "printf '[Unit]\\nAfter=cloud-init.service cloud-init-network.service cloud-config.service\\n' > "
        "/target/etc/systemd/system/gdm.service.d/brisel.conf",
        "mkdir -p /target/etc/skel/.config/gnome-initial-setup",
        "echo yes > /target/etc/skel/.config/gnome-initial-setup-done",
        ". /target/etc/os-release && touch /target/etc/skel/.config/gnome-initial-setup/upgrade-$VERSION_ID-done",
        "printf '[org.gnome.desktop.interface]\\nscaling-factor=2\\n\\n[org.gnome.shell]\\nwelcome-dialog-last-shown-version=\"999\"\\n' "
        "> /target/usr/share/glib-2.0/schemas/90-brisel.gschema.override",
        "curtin in-target --target=/target -- glib-compile-schemas /usr/share/glib-2.0/schemas",
        "mkdir -p /target/media/Brisel",
        "echo 'brisel /media/Brisel virtiofs rw,nofail,x-systemd.automount,x-gvfs-show,x-gvfs-name=Brisel 0 0' >> /target/etc/fstab",
    };
    EXPECT_EQ(commands, expected);
}

TEST(PostInstallCommands, TerminalEditions) {
    const auto fedora = LinuxMedia::postInstallCommands(D::fedora, "", true, "");
    EXPECT_EQ(fedora[0], "printf 'datasource_list: [ NoCloud, None ]\\n' > /etc/cloud/cloud.cfg.d/90-brisel.cfg");
    EXPECT_EQ(fedora[1], "systemctl set-default multi-user.target");
    EXPECT_TRUE(has(fedora, "echo 'FONT=latarcyrheb-sun32' >> /etc/vconsole.conf"));
    EXPECT_FALSE(has(fedora, "netplan"));

    const auto kali = LinuxMedia::postInstallCommands(D::kali, "/target", true, "in-target ");
    EXPECT_EQ(kali[0], "printf 'datasource_list: [ NoCloud, None ]\\nnetwork: {config: disabled}\\nmanage_etc_hosts: localhost\\n' "
                       "> /target/etc/cloud/cloud.cfg.d/90-brisel.cfg");
    EXPECT_EQ(kali[1], "sed -i '/^127\\.0\\.1\\.1[[:space:]]/d' /target/etc/hosts");
    EXPECT_EQ(kali[2], "in-target systemctl set-default multi-user.target");
    EXPECT_TRUE(kali[3].starts_with("in-target sh -c 'for unit in ssh.service"));
    EXPECT_TRUE(has(kali, "FONTFACE=\"Terminus\""));
    EXPECT_FALSE(has(kali, "netplan"));

    const auto ubuntu = LinuxMedia::postInstallCommands(D::ubuntu, "/target", true, "curtin in-target --target=/target -- ");
    EXPECT_EQ(ubuntu[0], "printf 'datasource_list: [ NoCloud, None ]\\nnetwork: {config: disabled}\\n' > "
                         "/target/etc/cloud/cloud.cfg.d/90-brisel.cfg");
    EXPECT_TRUE(has(ubuntu, "chmod 600 /target/etc/netplan/90-brisel.yaml"));

    for (auto distribution : {D::briselOS, D::omarchy})
        EXPECT_FALSE(has(LinuxMedia::postInstallCommands(distribution, "/mnt", false, "arch-chroot /mnt "), "90-brisel.cfg"));
}

// Every list runs under a scratch root as /bin/sh runs it, with a stand-in for the in-target prefix,
// and passes shellcheck; the files it writes are checked by their own readers.
TEST(PostInstallCommands, EveryListRunsUnderAScratchRoot) {
    if (std::system("command -v shellcheck >/dev/null") != 0) GTEST_SKIP() << "needs shellcheck";
    for (auto distribution : allLinuxDistributions) {
        for (bool terminal : {true, false}) {
            SCOPED_TRACE(std::string(linuxDistributionDisplayName(distribution, std::nullopt)) + (terminal ? " terminal" : " desktop"));
            testing::TemporaryFolder root;
            const std::string r = root.path().string();
            for (const char* folder : {"/etc/cloud/cloud.cfg.d", "/etc/netplan", "/etc/default", "/etc/udev/rules.d",
                                       "/etc/lightdm/lightdm.conf.d", "/usr/share/glib-2.0/schemas", "/etc/skel/.config/hypr",
                                       "/usr/share/omarchy/config/hypr"})
                fs::create_directories(r + folder);
            writeWhole(root / "etc" / "hosts", "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n");
            writeWhole(root / "etc" / "os-release", "VERSION_ID=\"26.04\"\n");
            writeWhole(root / "etc" / "netplan" / "50-cloud-init.yaml", "network: {}\n");
            for (const char* file : {"/etc/skel/.config/hypr/monitors.lua", "/usr/share/omarchy/config/hypr/monitors.lua"})
                writeWhole(r + file, "local omarchy_monitor_scale = \"auto\"\n");
            const auto commands = LinuxMedia::postInstallCommands(distribution, r, terminal, "true ");
            writeWhole(root / "install.sh", script(commands));
            EXPECT_EQ(std::system(("shellcheck -S error '" + r + "/install.sh'").c_str()), 0);
            ASSERT_EQ(std::system(("sh '" + r + "/install.sh'").c_str()), 0) << script(commands);
            EXPECT_NE(readWhole(root / "etc" / "fstab").find(LinuxMedia::sharedFoldersLine), std::string::npos);
            EXPECT_TRUE(fs::is_directory(root / "media" / "Brisel"));
            if (distribution == D::kali) EXPECT_EQ(readWhole(root / "etc" / "hosts"), "127.0.0.1\tlocalhost\n");
            if (distribution == D::ubuntu && terminal) {
                EXPECT_FALSE(fs::exists(root / "etc" / "netplan" / "50-cloud-init.yaml"));
                const std::string netplan = (root / "etc" / "netplan" / "90-brisel.yaml").string();
                EXPECT_EQ(fs::status(netplan).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
                EXPECT_EQ(shellOutput("python3 -c \"import sys, yaml; n = yaml.safe_load(open(sys.argv[1]))['network']; "
                                      "o = n['ethernets']['brisel-others']; print(n['version'], o['match']['name'], "
                                      "o['dhcp4-overrides'])\" '" + netplan + "'"),
                          "2 en* {'use-routes': False, 'use-dns': False}\n");
            }
            if (distribution == D::kali && !terminal) {
                for (const char* channel : {"xsettings", "xfwm4"}) {
                    const std::string file = r + "/etc/skel/.config/xfce4/xfconf/xfce-perchannel-xml/" + channel + ".xml";
                    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << readWhole(file);
                }
                EXPECT_EQ(fs::status(root / "etc" / "lightdm" / "brisel-greeter").permissions() & fs::perms::owner_exec,
                          fs::perms::owner_exec);
            }
            if (distribution == D::omarchy && !terminal)
                EXPECT_EQ(readWhole(root / "usr" / "share" / "omarchy" / "config" / "hypr" / "monitors.lua"),
                          "local omarchy_monitor_scale = 2\n");
        }
    }
}

TEST(FirstStartSetup, InstallsAScriptAndAUnitThatSystemdAccepts) {
    testing::TemporaryFolder root;
    const std::string r = root.path().string();
    fs::create_directories(root / "etc" / "systemd" / "system");
    const std::string text =
        LinuxMedia::firstStartSetup(r, LinuxMedia::firstStartOrdering(D::briselOS), "true systemctl enable brisel-first-start.service");
    EXPECT_EQ(text.find("example.com"), std::string::npos) << "Before= names units only";
    writeWhole(root / "setup.sh", text);
    ASSERT_EQ(std::system(("sh '" + r + "/setup.sh'").c_str()), 0) << text;
    const fs::path script = root / "usr" / "lib" / "brisel" / "first-start";
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
    if (std::system("command -v shellcheck >/dev/null") == 0)
        EXPECT_EQ(std::system(("shellcheck -S error '" + script.string() + "'").c_str()), 0);
    const std::string unit = readWhole(root / "etc" / "systemd" / "system" / "brisel-first-start.service");
    EXPECT_EQ(unit, "[Unit]\nDescription=Brisel: the VM's first start, without cloud-init\n"
                    "ConditionPathExists=!/var/lib/brisel-first-start-done\nAfter=local-fs.target\n"
                    "Before=display-manager.service gdm.service systemd-user-sessions.service\n\n"
                    "[Service]\nType=oneshot\nExecStart=/usr/lib/brisel/first-start\n\n[Install]\nWantedBy=multi-user.target\n");
    // systemd checks the unit under the scratch root, with this machine's own units to order against.
    fs::create_directories(root / "usr" / "lib" / "systemd");
    fs::create_directory_symlink("/lib/systemd/system", root / "usr" / "lib" / "systemd" / "system");
    const std::string verify = shellOutput("systemd-analyze --root='" + r +
                                           "' verify /etc/systemd/system/brisel-first-start.service 2>&1; echo status $?");
    EXPECT_NE(verify.find("status 0"), std::string::npos) << verify;

    // Without the first-start disk the script gives up after 30 checks and stays armed (on this
    // machine only when it has no such disk: the script would mount it).
    if (fs::exists("/dev/disk/by-label/CIDATA")) return;
    std::string quick = readWhole(script);
    const std::string sleep = "    sleep 1\n";
    quick.replace(quick.find(sleep), sleep.size(), "");
    writeWhole(root / "quick.sh", quick);
    EXPECT_EQ(std::system(("sh '" + r + "/quick.sh'").c_str()), 0);
    EXPECT_FALSE(fs::exists("/var/lib/brisel-first-start-done"));
}

}  // namespace
}  // namespace brisel
