#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/LinuxMediaCommands.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/tests/DownloadTestSupport.h"
#include "app/installs/tests/ISOFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::shellOutput;
using testing::writeWhole;

bool haveTool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null").c_str()) == 0; }

// The user-data as YAML reads it: one JSON document of the autoinstall section.
std::string readYAML(const fs::path& file, const std::string& expression) {
    return shellOutput("python3 -c \"import sys, json, yaml; a = yaml.safe_load(open(sys.argv[1]))['autoinstall']; "
                       "print(json.dumps(" + expression + "))\" '" + file.string() + "'");
}

TEST(Autoinstall, UbuntuDesktopWithUpdatesAndTheLiveKernel) {
    testing::TemporaryFolder folder;
    const std::string text = LinuxMedia::autoinstall(true, false, true);
    ASSERT_TRUE(text.starts_with("#cloud-config\nautoinstall:\n  version: 1\n"));
    writeWhole(folder / "user-data", text);
    if (haveTool("cloud-init"))
        EXPECT_EQ(std::system(("cloud-init schema -c '" + (folder / "user-data").string() + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(readYAML(folder / "user-data", "[a['source'], a['kernel'], a['updates'], 'ssh' in a, a['shutdown'], a['user-data']]"),
              "[{\"id\": \"ubuntu-desktop-minimal\"}, {\"package\": \"linux-base\"}, \"all\", false, \"poweroff\", "
              "{\"timezone\": \"Etc/UTC\"}]\n");
    // The kernel script comes first, whole, with its line breaks; the GNOME commands run in the target.
    writeWhole(folder / "kernel.sh", LinuxMedia::ubuntuKernelScript(true));
    EXPECT_EQ(readYAML(folder / "user-data", "a['late-commands'][0] == open('" + (folder / "kernel.sh").string() + "').read()"),
              "true\n");
    const std::string late = readYAML(folder / "user-data", "a['late-commands']");
    EXPECT_NE(late.find("\"curtin in-target --target=/target -- glib-compile-schemas /usr/share/glib-2.0/schemas\""),
              std::string::npos);
    EXPECT_NE(late.find("\"echo 'brisel /media/Brisel virtiofs"), std::string::npos);
    // The error command keeps its quotes through the JSON string.
    EXPECT_EQ(readYAML(folder / "user-data", "a['error-commands']"),
              "[\"for f in /var/log/installer/subiquity-server-debug.log /var/log/installer/curtin-install.log "
              "/var/log/curtin/install.log; do [ -f $f ] && { echo \\\"== $f\\\"; tail -n 120 $f; }; done > /dev/hvc0 2>&1 || true\"]\n");
}

TEST(Autoinstall, UbuntuServerHasSSHAndNoKernelSection) {
    testing::TemporaryFolder folder;
    writeWhole(folder / "user-data", LinuxMedia::autoinstall(false, true, false));
    if (haveTool("cloud-init"))
        EXPECT_EQ(std::system(("cloud-init schema -c '" + (folder / "user-data").string() + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(readYAML(folder / "user-data", "[a['source']['id'], 'kernel' in a, a['updates'], a['ssh']]"),
              "[\"ubuntu-server\", false, \"security\", {\"install-server\": true, \"allow-pw\": false}]\n");
    const std::string late = readYAML(folder / "user-data", "a['late-commands']");
    EXPECT_EQ(late.find("the live system's kernel"), std::string::npos);
    EXPECT_NE(late.find("90-brisel.yaml"), std::string::npos);
    EXPECT_TRUE(late.starts_with("[\"rm -rf /target/var/lib/cloud/seed")) << late;
}

TEST(Autoinstall, TheKernelScriptPassesShellcheck) {
    if (!haveTool("shellcheck")) GTEST_SKIP() << "needs shellcheck";
    testing::TemporaryFolder folder;
    for (bool updates : {true, false}) {
        const std::string script = LinuxMedia::ubuntuKernelScript(updates);
        EXPECT_NE(script.find(updates ? "updates=1\n" : "updates=0\n"), std::string::npos);
        writeWhole(folder / "kernel.sh", "#!/bin/sh\n" + script);
        EXPECT_EQ(std::system(("shellcheck -S error '" + (folder / "kernel.sh").string() + "'").c_str()), 0);
    }
}

TEST(Kickstart, CentOSStreamWithoutADesktop) {
    ReleaseHosts hosts;
    hosts.centOS = "https://mirror.example.org";
    ReleaseHosts::set(hosts);
    const std::string text = LinuxMedia::kickstart(LinuxDistribution::centOS, "10", true, true);
    ReleaseHosts::set({});
    std::string post;
    for (const auto& command : LinuxMedia::postInstallCommands(LinuxDistribution::centOS, "", true, "")) post += command + "\n";
    EXPECT_EQ(text,
              "# Brisel: CentOS Stream without a desktop for a new VM. It has no account yet: the VM makes it on its "
              "first start, with cloud-init.\n"
              "text\nlang en_US.UTF-8\nkeyboard us\ntimezone Etc/UTC --utc\nnetwork --bootproto=dhcp --activate\n"
              "url --url=\"https://mirror.example.org/10-stream/BaseOS/aarch64/os/\"\n"
              "repo --name=AppStream --baseurl=\"https://mirror.example.org/10-stream/AppStream/aarch64/os/\"\n"
              "ignoredisk --only-use=vda\nzerombr\nclearpart --all --initlabel --disklabel=gpt --drives=vda\n"
              "reqpart --add-boot\npart swap --recommended\npart / --fstype=xfs --size=1 --grow\n"
              "bootloader --append=\"plymouth.ignore-serial-consoles console=hvc0 console=tty0\"\n"
              "rootpw --lock\nfirstboot --disable\npoweroff\n\n"
              "%packages\n@^custom-environment\n@standard\ncloud-init\nkbd\nopenssh-server\n%end\n\n"
              "%addon com_redhat_kdump --disable\n%end\n\n"
              "%post\nrm -rf /var/lib/cloud/instance /var/lib/cloud/instances\n"
              "for unit in cloud-init-local cloud-init-main cloud-init-network cloud-init cloud-config cloud-final; do "
              "systemctl enable $unit.service 2>/dev/null || true; done\n"
              "grubby --update-kernel=ALL --remove-args='rhgb quiet' || true\n"
              "sed -i -E '/^GRUB_CMDLINE_LINUX=/s/[[:space:]]*\\b(rhgb|quiet)\\b//g' /etc/default/grub\n"
              "[ ! -f /etc/kernel/cmdline ] || sed -i -E 's/[[:space:]]*\\b(rhgb|quiet)\\b//g' /etc/kernel/cmdline\n"
              "sed -i 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' /etc/default/grub\n"
              "grub2-editenv - unset menu_auto_hide || true\n"
              "grub2-mkconfig -o /boot/grub2/grub.cfg || true\n" +
                  post + "restorecon -R /etc /media/Brisel || true\n%end\n");
}

TEST(Kickstart, FedoraSourcesAndDesktop) {
    const std::string withUpdates = LinuxMedia::kickstart(LinuxDistribution::fedora, "44", true, false);
    EXPECT_NE(withUpdates.find("url --mirrorlist=\"https://mirrors.fedoraproject.org/mirrorlist?repo=fedora-44&arch=aarch64\"\n"
                               "repo --name=updates --mirrorlist=\"https://mirrors.fedoraproject.org/mirrorlist?"
                               "repo=updates-released-f44&arch=aarch64\"\n"),
              std::string::npos);
    EXPECT_NE(withUpdates.find("# Brisel: Fedora Workstation for a new VM."), std::string::npos);
    EXPECT_NE(withUpdates.find("%packages\n@^workstation-product-environment\ncloud-init\nspice-vdagent\n%end\n\n%post\n"),
              std::string::npos);
    EXPECT_NE(withUpdates.find("autopart --type=btrfs\n"), std::string::npos);
    EXPECT_NE(withUpdates.find("systemctl set-default graphical.target\n"), std::string::npos);
    EXPECT_NE(withUpdates.find("restorecon -R /etc /usr/share/glib-2.0/schemas /media/Brisel || true\n%end\n"), std::string::npos);
    EXPECT_EQ(withUpdates.find("%addon"), std::string::npos);
    EXPECT_EQ(LinuxMedia::kickstart(LinuxDistribution::fedora, "44", false, true).find("repo --name=updates"), std::string::npos);
    // No package that no distribution has: the terminal edition installs what Fedora ships.
    EXPECT_EQ(LinuxMedia::kickstart(LinuxDistribution::fedora, "44", false, true).find("vuzi"), std::string::npos);

    if (!haveTool("shellcheck")) return;
    testing::TemporaryFolder folder;
    for (bool terminal : {true, false}) {
        const std::string text = LinuxMedia::kickstart(LinuxDistribution::fedora, "44", false, terminal);
        const size_t start = text.find("%post\n") + 6;
        writeWhole(folder / "post.sh", "#!/bin/sh\n" + text.substr(start, text.rfind("%end") - start));
        EXPECT_EQ(std::system(("shellcheck -S error '" + (folder / "post.sh").string() + "'").c_str()), 0);
    }
}

}  // namespace
}  // namespace brisel
