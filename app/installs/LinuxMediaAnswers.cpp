#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/LinuxMedia.h"
#include "app/installs/LinuxMediaCommands.h"
#include "app/installs/LinuxRelease.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace brisel::LinuxMedia {

namespace {

const char* const ubuntuTarget = "curtin in-target --target=/target -- ";

// A late command as a JSON string (YAML reads it as a double-quoted scalar); a command that is no
// valid UTF-8 cannot be written and becomes the empty string.
std::string listItem(const std::string& command) {
    std::string encoded;
    try {
        encoded = nlohmann::json(command).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        encoded = "\"\"";
    }
    return "    - " + encoded;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

std::string ubuntuKernelScript(bool installsUpdates) {
    std::string script;
    script += "# Brisel: the installed system's kernel, from the live system's.\n"
              "target=/target\n"
              "work=/target/var/tmp/brisel-kernel\n"
              "updates=";
    script += installsUpdates ? "1\n" : "0\n";
    script += R"SH(live() { case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" in ii*) return 0 ;; esac; return 1; }
installed() { case "$(dpkg-query --admindir="$target/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" in ii*) return 0 ;; esac; return 1; }
has_kernel() { for kernel in "$target"/boot/vmlinuz-*; do [ -e "$kernel" ] && return 0; done; return 1; }
if ! has_kernel; then
    roots=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'linux-generic*' 2>/dev/null | awk '$1 == "ii" { print $2 }')
    [ -n "$roots" ] || roots="linux-image-$(uname -r)"
    needed=""
    queue=$roots
    while [ -n "$queue" ]; do
        set -- $queue
        package=$1
        shift
        queue=$*
        case " $needed " in *" $package "*) continue ;; esac
        needed="$needed $package"
        groups=$(dpkg-query -W -f='${Pre-Depends},${Depends}' "$package" 2>/dev/null | sed -e 's/([^)]*)//g' -e 's/[[:space:]]//g')
        saved=$IFS
        IFS=,
        for group in $groups; do
            IFS=$saved
            [ -n "$group" ] || continue
            satisfied=0
            first=""
            for alternative in $(echo "$group" | tr '|' ' '); do
                alternative=${alternative%%:*}
                if installed "$alternative"; then
                    satisfied=1
                    break
                fi
                if [ -z "$first" ] && live "$alternative"; then first=$alternative; fi
            done
            if [ "$satisfied" = 0 ] && [ -n "$first" ]; then queue="$queue $first"; fi
        done
        IFS=$saved
    done
    echo "Brisel: the live system's kernel:$needed"
    rm -rf "$work" && mkdir -p "$work/debs" || exit 1
    for package in $needed; do
        stage="$work/stage/$package"
        mkdir -p "$stage/DEBIAN" && chmod 755 "$stage/DEBIAN" || exit 1
        dpkg-query -L "$package" | grep '^/' | while IFS= read -r path; do
            case "$path" in
            /bin | /sbin | /lib | /lib32 | /lib64 | /libx32) mkdir -p "$stage$path" || exit 1 ;;
            *)
                if [ -d "$path" ] && [ ! -L "$path" ]; then
                    mkdir -p "$stage$path" || exit 1
                else
                    mkdir -p "$(dirname "$stage$path")" && cp -a "$path" "$stage$path" || exit 1
                fi
                ;;
            esac
        done || exit 1
        dpkg-query -s "$package" | awk '
            /^Conffiles:/ { skip = 1; next }
            skip && /^ / { next }
            { skip = 0 }
            /^(Status|Config-Version):/ || /^$/ { next }
            { print }' >"$stage/DEBIAN/control" || exit 1
        dpkg-query -s "$package" | awk '
            /^Conffiles:/ { inside = 1; next }
            inside && /^ / { if ($NF != "obsolete") print $1; next }
            { inside = 0 }' >"$stage/DEBIAN/conffiles" || exit 1
        [ -s "$stage/DEBIAN/conffiles" ] || rm -f "$stage/DEBIAN/conffiles"
        for file in preinst postinst prerm postrm triggers shlibs symbols templates config md5sums; do
            for source in "/var/lib/dpkg/info/$package.$file" "/var/lib/dpkg/info/$package":*".$file"; do
                if [ -f "$source" ]; then cp "$source" "$stage/DEBIAN/$file" || exit 1; fi
            done
        done
        dpkg-deb -Znone --build "$stage" "$work/debs/$package.deb" >/dev/null || exit 1
    done
    curtin in-target --target="$target" -- env DEBIAN_FRONTEND=noninteractive sh -c 'dpkg -i /var/tmp/brisel-kernel/debs/*.deb' || exit 1
    for package in linux-base $needed; do
        case " $roots " in *" $package "*) continue ;; esac
        curtin in-target --target="$target" -- apt-mark auto "$package" >/dev/null 2>&1
    done
    rm -rf "$work"
    if [ "$updates" = 1 ]; then
        curtin in-target --target="$target" -- apt-get update &&
            curtin in-target --target="$target" -- env DEBIAN_FRONTEND=noninteractive apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade
    fi
fi
if ! has_kernel; then
    echo "Brisel: the installed system has no kernel." >&2
    exit 1
fi
)SH";
    return script;
}

std::string autoinstall(bool installsUpdates, bool isTerminal, bool swapsKernel) {
    std::vector<std::string> late;
    if (swapsKernel) late.push_back(ubuntuKernelScript(installsUpdates));
    late.push_back("rm -rf /target/var/lib/cloud/seed /target/var/lib/cloud/instance /target/var/lib/cloud/instances");
    late.push_back("rm -f /target/etc/cloud/cloud.cfg.d/99-installer.cfg /target/etc/cloud/cloud.cfg.d/90-installer-network.cfg "
                   "/target/etc/cloud/cloud-init.disabled");
    late.push_back("sed -i 's/ crashkernel=[^\"]*//' /target/etc/default/grub.d/kdump-tools.cfg || true");
    late.push_back(std::string(ubuntuTarget) + "systemctl disable kdump-tools.service || true");
    late.push_back("printf 'GRUB_RECORDFAIL_TIMEOUT=0\\n' > /target/etc/default/grub.d/90-brisel.cfg");
    late.push_back(std::string(ubuntuTarget) + "update-grub || true");
    for (auto& command : postInstallCommands(LinuxDistribution::ubuntu, "/target", isTerminal, ubuntuTarget))
        late.push_back(std::move(command));
    const std::string errorCommand =
        "for f in /var/log/installer/subiquity-server-debug.log /var/log/installer/curtin-install.log "
        "/var/log/curtin/install.log; do [ -f $f ] && { echo \"== $f\"; tail -n 120 $f; }; done > /dev/hvc0 2>&1 || true";

    std::vector<std::string> lines = {
        "#cloud-config",
        "autoinstall:",
        "  version: 1",
        "  interactive-sections: []",
        "  locale: en_US.UTF-8",
        "  keyboard:",
        "    layout: us",
        "  timezone: Etc/UTC",
        "  source:",
        std::string("    id: ") + (isTerminal ? "ubuntu-server" : "ubuntu-desktop-minimal"),
        "  storage:",
        "    layout:",
        "      name: direct",
        "  codecs:",
        "    install: false",
        "  drivers:",
        "    install: false",
    };
    if (swapsKernel) {
        lines.push_back("  kernel:");
        lines.push_back("    package: linux-base");
    }
    lines.push_back(std::string("  updates: ") + (installsUpdates ? "all" : "security"));
    if (isTerminal) {
        lines.push_back("  ssh:");
        lines.push_back("    install-server: true");
        lines.push_back("    allow-pw: false");
    }
    lines.push_back("  user-data:");
    lines.push_back("    timezone: Etc/UTC");
    lines.push_back("  late-commands:");
    std::vector<std::string> items;
    for (const auto& command : late) items.push_back(listItem(command));
    lines.push_back(joinedLines(items));
    lines.push_back("  error-commands:");
    lines.push_back(listItem(errorCommand));
    lines.push_back("  shutdown: poweroff");
    return joinedLines(lines) + "\n";
}

std::string kickstart(LinuxDistribution distribution, std::string_view version, bool installsUpdates, bool isTerminal) {
    const bool centOS = distribution == LinuxDistribution::centOS;
    const std::string v(version);
    const ReleaseHosts& hosts = ReleaseHosts::current();
    std::string title = centOS ? (isTerminal ? "CentOS Stream without a desktop" : "CentOS Stream with its desktop")
                               : (isTerminal ? "Fedora without a desktop" : "Fedora Workstation");
    std::vector<std::string> lines = {
        "# Brisel: " + title + " for a new VM. It has no account yet: the VM makes it on its first start, with cloud-init.",
        "text", "lang en_US.UTF-8", "keyboard us", "timezone Etc/UTC --utc", "network --bootproto=dhcp --activate",
    };
    if (centOS) {
        const std::string base = hosts.centOS + "/" + v + "-stream";
        lines.push_back("url --url=\"" + base + "/BaseOS/aarch64/os/\"");
        lines.push_back("repo --name=AppStream --baseurl=\"" + base + "/AppStream/aarch64/os/\"");
    } else {
        lines.push_back("url --mirrorlist=\"" + hosts.fedoraMirrorList + "/mirrorlist?repo=fedora-" + v + "&arch=aarch64\"");
        if (installsUpdates)
            lines.push_back("repo --name=updates --mirrorlist=\"" + hosts.fedoraMirrorList + "/mirrorlist?repo=updates-released-f" +
                            v + "&arch=aarch64\"");
    }
    lines.insert(lines.end(), {"ignoredisk --only-use=vda", "zerombr", "clearpart --all --initlabel --disklabel=gpt --drives=vda"});
    if (centOS)
        lines.insert(lines.end(), {"reqpart --add-boot", "part swap --recommended", "part / --fstype=xfs --size=1 --grow"});
    else
        lines.push_back("autopart --type=btrfs");
    lines.insert(lines.end(), {"bootloader --append=\"" + std::string(consoleArguments) + "\"", "rootpw --lock",
                               "firstboot --disable", "poweroff", ""});
    lines.push_back("%packages");
    const std::string group = isTerminal ? "@^custom-environment"
                                         : (centOS ? "@^graphical-server-environment" : "@^workstation-product-environment");
    lines.push_back(group);
    if (isTerminal)
        lines.insert(lines.end(), {"@standard", "cloud-init", "kbd", "openssh-server"});
    else
        lines.insert(lines.end(), {"cloud-init", "spice-vdagent"});
    lines.push_back("%end");
    if (centOS) lines.insert(lines.end(), {"", "%addon com_redhat_kdump --disable", "%end"});
    lines.insert(lines.end(), {"", "%post", "rm -rf /var/lib/cloud/instance /var/lib/cloud/instances",
                               "for unit in cloud-init-local cloud-init-main cloud-init-network cloud-init cloud-config "
                               "cloud-final; do systemctl enable $unit.service 2>/dev/null || true; done"});
    if (isTerminal) {
        lines.push_back("grubby --update-kernel=ALL --remove-args='rhgb quiet' || true");
        lines.push_back("sed -i -E '/^GRUB_CMDLINE_LINUX=/s/[[:space:]]*\\b(rhgb|quiet)\\b//g' /etc/default/grub");
        lines.push_back("[ ! -f /etc/kernel/cmdline ] || sed -i -E 's/[[:space:]]*\\b(rhgb|quiet)\\b//g' /etc/kernel/cmdline");
    } else {
        lines.push_back("systemctl set-default graphical.target");
    }
    lines.push_back("sed -i 's/^GRUB_TIMEOUT=.*/GRUB_TIMEOUT=0/' /etc/default/grub");
    lines.push_back("grub2-editenv - unset menu_auto_hide || true");
    lines.push_back("grub2-mkconfig -o /boot/grub2/grub.cfg || true");
    for (auto& command : postInstallCommands(distribution, "", isTerminal, "")) lines.push_back(std::move(command));
    lines.push_back(std::string("restorecon -R /etc ") + (isTerminal ? "" : "/usr/share/glib-2.0/schemas ") + "/media/Brisel || true");
    lines.push_back("%end");
    return joinedLines(lines) + "\n";
}

}  // namespace brisel::LinuxMedia
