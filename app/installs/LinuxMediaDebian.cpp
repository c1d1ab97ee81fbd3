// Answers of the Debian-family installers (Kali Linux, Brisel OS) and of Pop!_OS.
#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/LinuxMedia.h"
#include "app/installs/LinuxMediaCommands.h"
#include "app/installs/LinuxRelease.h"

#include <vector>

namespace brisel::LinuxMedia {

namespace {

std::string text(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    return joined;
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

std::vector<std::string> debianInstaller(std::initializer_list<const char*> questions) {
    std::vector<std::string> lines;
    for (const char* question : questions) lines.push_back(std::string("d-i ") + question);
    return lines;
}

std::vector<std::string> partitioning() {
    return debianInstaller({"partman-auto/disk string /dev/vda", "partman-auto/method string regular",
                            "partman-auto/choose_recipe select atomic", "partman-partitioning/choose_label select gpt",
                            "partman-partitioning/default_label string gpt",
                            "partman-partitioning/confirm_write_new_label boolean true", "partman/choose_partition select finish",
                            "partman/confirm boolean true", "partman/confirm_nooverwrite boolean true",
                            "partman-efi/non_efi_system boolean true"});
}

std::vector<std::string> bootLoader() {
    return debianInstaller({"grub-installer/only_debian boolean true", "grub-installer/with_other_os boolean true",
                            "grub-installer/bootdev string /dev/vda", "grub-installer/force-efi-extra-removable boolean true",
                            "cdrom-detect/eject boolean false", "finish-install/reboot_in_progress note",
                            "debian-installer/exit/poweroff boolean true"});
}

std::vector<std::string> accounts() {
    return debianInstaller({"clock-setup/utc boolean true", "time/zone string Etc/UTC", "clock-setup/ntp boolean false",
                            "passwd/root-login boolean true", "passwd/root-password-crypted password *",
                            "passwd/make-user boolean false"});
}

const char* const stepFunction = "step() { printf '\\n== Brisel: %s\\n' \"$*\"; }";

std::string consoleAppended() {
    return "sed -i 's/^GRUB_CMDLINE_LINUX_DEFAULT=\"\\(.*\\)\"/GRUB_CMDLINE_LINUX_DEFAULT=\"\\1 " + std::string(consoleArguments) +
           "\"/' /target/etc/default/grub";
}

}  // namespace

std::string popOSInstallScript(bool installsUpdates) {
    std::vector<std::string> lines = {
        "#!/bin/bash",
        "# Brisel: Pop!_OS for a new VM. It has no account yet: the VM makes it on its first start, with cloud-init.",
        "set -eEu -o pipefail",
        "exec > >(tee /dev/hvc0) 2>&1",
        "trap 'echo \"Brisel: the install stopped at line $LINENO.\"' ERR",
        "step() { printf '\\n== %s\\n' \"$*\"; }",
        "in_target() { chroot /mnt/target env DEBIAN_FRONTEND=noninteractive \"$@\"; }",
        "",
        "step Connecting to the network",
        "systemctl start systemd-resolved.service NetworkManager.service || true",
        "for try in $(seq 90); do",
        "    getent hosts " + ReleaseHosts::current().popOSArchive + " >/dev/null && break",
        "    sleep 2",
        "done",
        "",
        "step Installing Pop!_OS",
        "disk=",
        "for block in /sys/block/vd*; do",
        "    if [ \"$(cat \"$block/ro\")\" = 0 ]; then",
        "        disk=/dev/${block##*/}",
        "        break",
        "    fi",
        "done",
        "media=casper",
        "for argument in $(cat /proc/cmdline); do",
        "    case \"$argument\" in live-media-path=*)",
        "        media=${argument#live-media-path=}",
        "        media=${media#\"${media%%[!/]*}\"}",
        "        ;;",
        "    esac",
        "done",
        "live=/cdrom/$media",
        "distinst \\",
        "    --squashfs \"$live/filesystem.squashfs\" \\",
        "    --remove \"$live/filesystem.manifest-remove\" \\",
        "    --hostname pop-os \\",
        "    --keyboard us \\",
        "    --lang en_US.UTF-8 \\",
        "    --block \"$disk\" \\",
        "    --table \"$disk:gpt\" \\",
        "    --new \"$disk:primary:start:1024M:fat32:mount=/boot/efi:flags=esp\" \\",
        "    --new \"$disk:primary:1024M:end:ext4:mount=/\" \\",
        "    --modify-boot",
        "",
        "step Setting up the installed system",
        "case \"$disk\" in *[0-9]) part=${disk}p ;; *) part=$disk ;; esac",
        "mkdir -p /mnt/target",
        "mount \"${part}2\" /mnt/target",
        "mount \"${part}1\" /mnt/target/boot/efi",
        "for place in dev dev/pts proc sys sys/firmware/efi/efivars; do mount --bind \"/$place\" \"/mnt/target/$place\"; done",
        "mv /mnt/target/etc/resolv.conf /mnt/target/etc/resolv.conf.brisel",
        "cp -L /etc/resolv.conf /mnt/target/etc/resolv.conf",
        "printf '#!/bin/sh\\nexit 101\\n' > /mnt/target/usr/sbin/policy-rc.d",
        "chmod +x /mnt/target/usr/sbin/policy-rc.d",
        "in_target apt-get update",
        "in_target apt-get install -y cloud-init spice-vdagent wl-clipboard",
    };
    if (installsUpdates)
        lines.push_back("in_target apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade");
    lines.push_back("in_target kernelstub --options \"quiet loglevel=0 systemd.show_status=false splash " +
                    std::string(consoleArguments) + "\"");
    append(lines, postInstallCommands(LinuxDistribution::popOS, "/mnt/target", false, "in_target "));
    append(lines, {"in_target apt-get clean", "rm -f /mnt/target/usr/sbin/policy-rc.d",
                   "mv -f /mnt/target/etc/resolv.conf.brisel /mnt/target/etc/resolv.conf", "umount -R /mnt/target", "sync",
                   "step Done"});
    return text(lines);
}

std::string kaliPreseed(bool installsUpdates, bool isTerminal) {
    std::vector<std::string> lines = {
        "# Brisel: Kali Linux for a new VM. It has no account yet: the VM makes it on its first start, with cloud-init.",
        "d-i debian-installer/locale string en_US.UTF-8", "d-i keyboard-configuration/xkb-keymap select us",
        "d-i netcfg/choose_interface select auto", "d-i netcfg/get_hostname string kali", "d-i netcfg/get_domain string",
        "d-i netcfg/hostname string kali", "d-i hw-detect/load_firmware boolean false", "d-i mirror/http/proxy string",
        std::string("d-i apt-setup/use_mirror boolean ") + (installsUpdates ? "true" : "false"),
        "d-i apt-setup/cdrom/set-first boolean false",
    };
    append(lines, accounts());
    append(lines, partitioning());
    if (isTerminal) {
        lines.push_back("tasksel tasksel/first multiselect standard");
        // Only packages Kali's archive has: the guest tools come later, from the first start.
        lines.push_back("d-i pkgsel/include string kali-linux-headless network-manager openssh-server");
    } else {
        lines.push_back("tasksel tasksel/first multiselect desktop-xfce, meta-default");
    }
    lines.push_back(std::string("d-i pkgsel/upgrade select ") + (installsUpdates ? "full-upgrade" : "none"));
    lines.push_back("d-i pkgsel/update-policy select none");
    append(lines, bootLoader());
    lines.push_back("d-i preseed/early_command string (tail -f -n +1 /var/log/syslog > /dev/hvc0 2>&1 &); "
                    "if grep -q NETINST /cdrom/.disk/info; then debconf-set apt-setup/use_mirror true; fi");
    lines.push_back("d-i preseed/late_command string sh /brisel/install.sh");
    return text(lines);
}

std::string kaliInstallScript(bool isTerminal) {
    const std::string packages = isTerminal ? "cloud-init" : "cloud-init spice-vdagent gir1.2-gtk-4.0";
    std::vector<std::string> lines = {
        "#!/bin/sh",
        "# Brisel: sets Kali Linux up for a new VM at the end of its install. It has no account yet: the VM",
        "# makes it on its first start, with cloud-init.",
        "set -e",
        stepFunction,
        "",
        "step \"Running Kali's own end of the install\"",
        "cp /cdrom/simple-cdd/kali.postinst /target/tmp/kali.postinst",
        "in-target sh /tmp/kali.postinst",
        "rm -f /target/tmp/kali.postinst",
        "",
        "step \"Installing " + std::string(isTerminal ? "cloud-init" : "cloud-init, spice-vdagent and GTK 4 for Python") + "\"",
        // Kali's mirrors can fail a download or be part-way through an update; five tries stay well
        // within the time after which the setup is said to wait.
        "offline=0",
        "try=1",
        "while :; do",
        "    if in-target apt-get -y -o Acquire::Retries=1 install " + packages + "; then break; fi",
        "    if [ \"$try\" -ge 5 ]; then",
        "        offline=1",
        "        break",
        "    fi",
        "    try=$((try + 1))",
        "    step \"Trying again in 10 s\"",
        "    sleep 10",
        "    in-target apt-get -o Acquire::Retries=0 update || true",
        "done",
        "if [ \"$offline\" = 1 ]; then",
        "    step \"Kali's archive can't be reached: " +
            std::string(isTerminal ? "Brisel's first start in place of cloud-init"
                                   : "spice-vdagent and GTK 4 from the install disk, and Brisel's first start in place of cloud-init") +
            "\"",
    };
    if (isTerminal) {
        lines.push_back("    mkdir -p /target/etc/cloud/cloud.cfg.d /target/usr/lib/brisel");
    } else {
        append(lines, {"    mkdir -p /target/media/cdrom /target/etc/cloud/cloud.cfg.d /target/usr/lib/brisel",
                       "    mount -o bind /cdrom /target/media/cdrom",
                       "    echo 'deb [trusted=yes] file:/media/cdrom kali-rolling main' > /target/tmp/brisel-cdrom.list",
                       "    cdrom=\"-o Dir::Etc::SourceList=/tmp/brisel-cdrom.list -o Dir::Etc::SourceParts=-\"",
                       "    in-target apt-get $cdrom update", "    in-target apt-get $cdrom -y install spice-vdagent gir1.2-gtk-4.0",
                       "    umount /target/media/cdrom", "    rm -f /target/tmp/brisel-cdrom.list"});
    }
    std::string setup = firstStartSetup("/target", firstStartOrdering(LinuxDistribution::kali),
                                        "in-target systemctl enable brisel-first-start.service");
    lines.push_back(setup + "fi");
    append(lines, {"", "step \"Setting up the installed system\"", "rm -rf /target/var/lib/cloud/instance /target/var/lib/cloud/instances",
                   "sed -i 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' /target/etc/default/grub"});
    if (isTerminal)
        lines.push_back("sed -i 's/^GRUB_CMDLINE_LINUX_DEFAULT=.*/GRUB_CMDLINE_LINUX_DEFAULT=\"fbcon=font:TER16x32 " +
                        std::string(consoleArguments) + "\"/' /target/etc/default/grub");
    else
        lines.push_back(consoleAppended());
    lines.push_back("in-target update-grub");
    append(lines, postInstallCommands(LinuxDistribution::kali, "/target", isTerminal, "in-target "));
    append(lines, {"", "step Done"});
    return text(lines);
}

std::string briselOSPreseed(bool installsUpdates) {
    std::vector<std::string> lines = {
        "# Brisel: Brisel OS for a new VM, from Debian's archive. It has no account yet: the VM makes it on its first start.",
        "d-i debian-installer/locale string en_US.UTF-8", "d-i keyboard-configuration/xkb-keymap select us",
        "d-i netcfg/choose_interface select auto", "d-i netcfg/get_hostname string brisel-os", "d-i netcfg/get_domain string",
        "d-i netcfg/hostname string brisel-os", "d-i hw-detect/load_firmware boolean false",
        "d-i mirror/country string manual", "d-i mirror/http/hostname string " + ReleaseHosts::current().debianArchive,
        "d-i mirror/http/directory string /debian", "d-i mirror/http/proxy string", "d-i apt-setup/use_mirror boolean true",
        "d-i apt-setup/cdrom/set-first boolean false", "d-i apt-setup/services-select multiselect security, updates",
    };
    append(lines, accounts());
    append(lines, {"d-i base-installer/install-recommends boolean false", "d-i base-installer/kernel/image string linux-image-arm64"});
    append(lines, partitioning());
    append(lines, {"tasksel tasksel/first multiselect",
                   "d-i pkgsel/include string sudo ca-certificates systemd-resolved systemd-timesyncd procps gdm3 gnome-session "
                   "gnome-shell gnome-console fonts-cantarell fonts-dejavu-core pipewire-audio chromium python3 python3-gi "
                   "gir1.2-gtk-4.0 spice-vdagent wl-clipboard at-spi2-core gir1.2-atspi-2.0",
                   std::string("d-i pkgsel/upgrade select ") + (installsUpdates ? "full-upgrade" : "none"),
                   "d-i pkgsel/update-policy select none", "popularity-contest popularity-contest/participate boolean false"});
    append(lines, bootLoader());
    append(lines, {"d-i preseed/early_command string (tail -f -n +1 /var/log/syslog > /dev/hvc0 2>&1 &)",
                   "d-i preseed/late_command string sh /brisel/install.sh"});
    return text(lines);
}

std::string briselOSInstallScript() {
    std::vector<std::string> lines = {
        "#!/bin/sh",
        "# Brisel: makes Debian's installed system Brisel OS for a new VM. It has no account yet: the VM makes",
        "# it on its first start, with Brisel's own first start.",
        "set -e",
        stepFunction,
        "",
        "step \"Keeping Brisel OS minimal\"",
        "cat > /target/etc/apt/apt.conf.d/90brisel-os <<'END'",
        "// Brisel OS: only what is asked for.",
        "APT::Install-Recommends \"false\";",
        "APT::Install-Suggests \"false\";",
        "END",
        "mkdir -p /target/etc/dpkg/dpkg.cfg.d",
        "cat > /target/etc/dpkg/dpkg.cfg.d/90brisel-os <<'END'",
        "# Brisel OS: no documentation, manuals or translations but English.",
        "path-exclude=/usr/share/doc/*",
        "path-include=/usr/share/doc/*/copyright",
        "path-exclude=/usr/share/man/*",
        "path-exclude=/usr/share/info/*",
        "path-exclude=/usr/share/locale/*",
        "path-include=/usr/share/locale/locale.alias",
        "path-include=/usr/share/locale/en*",
        "END",
        "cat > /target/tmp/brisel-os-minimal.sh <<'END'",
        "find /usr/share/doc ! -type d ! -name copyright -delete",
        "find /usr/share/doc -mindepth 1 -type d -empty -delete",
        "find /usr/share/man /usr/share/info -mindepth 1 -delete",
        "find /usr/share/locale -mindepth 1 -maxdepth 1 ! -name 'en*' ! -name locale.alias -exec rm -rf {} +",
        "END",
        "in-target sh /tmp/brisel-os-minimal.sh",
        "rm -f /target/tmp/brisel-os-minimal.sh",
        "",
        "step \"The network: DHCP on each card\"",
        "mkdir -p /target/etc/systemd/network",
        "printf '[Match]\\nType=ether\\n\\n[Network]\\nDHCP=yes\\n' > /target/etc/systemd/network/20-brisel.network",
        "printf 'auto lo\\niface lo inet loopback\\n' > /target/etc/network/interfaces",
        "in-target systemctl enable systemd-networkd.service systemd-resolved.service",
        "",
        "step \"Brisel's first start, which makes each VM's account\"",
        "mkdir -p /target/usr/lib/brisel",
    };
    lines.push_back(firstStartSetup("/target", firstStartOrdering(LinuxDistribution::briselOS),
                                    "in-target systemctl enable brisel-first-start.service") +
                    "step \"Setting up the installed system\"");
    append(lines, {"sed -i 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' /target/etc/default/grub", consoleAppended(), "in-target update-grub"});
    append(lines, postInstallCommands(LinuxDistribution::briselOS, "/target", false, "in-target "));
    append(lines, {"in-target apt-get clean", "", "step Done"});
    return text(lines);
}

}  // namespace brisel::LinuxMedia
