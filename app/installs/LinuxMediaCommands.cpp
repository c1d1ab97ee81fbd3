#include "app/installs/LinuxMediaCommands.h"

namespace brisel::LinuxMedia {

namespace {

// Each line of the text ends in a line feed, written as printf's \n.
std::string printfText(const std::vector<std::string_view>& lines) {
    std::string text;
    for (auto line : lines) {
        text += line;
        text += "\\n";
    }
    return text;
}

std::string afterCloudInit(const std::string& file) {
    return "printf '[Unit]\\nAfter=cloud-init.service cloud-init-network.service cloud-config.service\\n' > " + file;
}

std::string udevRule(const std::string& r) {
    return "printf 'ENV{ID_FS_LABEL}==\"CIDATA\", ENV{UDISKS_IGNORE}=\"1\"\\n' > " + r + "/etc/udev/rules.d/90-brisel.rules";
}

const char* const netplan[] = {
    "# Brisel: the network of this VM and of any copy of it, in place of cloud-init (see LinuxMedia in Brisel).",
    "network:",
    "  version: 2",
    "  ethernets:",
    "    enp0s1:",
    "      dhcp4: true",
    "      dhcp-identifier: mac",
    "      optional: true",
    "    brisel-others:",
    "      match:",
    "        name: \"en*\"",
    "      dhcp4: true",
    "      dhcp-identifier: mac",
    "      dhcp4-overrides:",
    "        use-routes: false",
    "        use-dns: false",
    "      optional: true",
};

}  // namespace

std::vector<std::string> terminalCommands(LinuxDistribution distribution, std::string_view root, std::string_view inTarget) {
    const std::string r(root), in(inTarget);
    std::vector<std::string> commands = {
        in + "systemctl set-default multi-user.target",
        in + "sh -c 'for unit in ssh.service ssh.socket sshd.service sshd.socket cockpit.socket; do systemctl disable "
             "$unit 2>/dev/null || true; done'",
    };
    if (distribution == LinuxDistribution::fedora || distribution == LinuxDistribution::centOS) {
        commands.push_back("touch " + r + "/etc/vconsole.conf && sed -i '/^FONT=/d' " + r +
                           "/etc/vconsole.conf && echo 'FONT=latarcyrheb-sun32' >> " + r + "/etc/vconsole.conf");
    } else {
        commands.push_back("touch " + r + "/etc/default/console-setup && sed -i -e '/^FONTFACE=/d' -e '/^FONTSIZE=/d' " + r +
                           "/etc/default/console-setup && printf 'FONTFACE=\"Terminus\"\\nFONTSIZE=\"16x32\"\\n' >> " + r +
                           "/etc/default/console-setup");
    }
    if (distribution == LinuxDistribution::ubuntu) {
        std::vector<std::string_view> lines(std::begin(netplan), std::end(netplan));
        commands.push_back("rm -f " + r + "/etc/netplan/*.yaml");
        commands.push_back("printf '" + printfText(lines) + "' > " + r + "/etc/netplan/90-brisel.yaml");
        commands.push_back("chmod 600 " + r + "/etc/netplan/90-brisel.yaml");
    }
    return commands;
}

std::string xfconfChannelCommand(std::string_view name, std::string_view body, std::string_view folder) {
    const std::string n(name);
    return "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<channel name=\"" + n + "\" version=\"1.0\">\\n" +
           std::string(body) + "</channel>\\n' > " + std::string(folder) + "/" + n + ".xml";
}

std::vector<std::string> desktopCommands(LinuxDistribution distribution, std::string_view root, std::string_view inTarget) {
    const std::string r(root), in(inTarget);
    switch (distribution) {
    case LinuxDistribution::ubuntu:
    case LinuxDistribution::fedora:
    case LinuxDistribution::centOS:
        return {
            "mkdir -p " + r + "/etc/systemd/system/gdm.service.d",
            afterCloudInit(r + "/etc/systemd/system/gdm.service.d/brisel.conf"),
            "mkdir -p " + r + "/etc/skel/.config/gnome-initial-setup",
            "echo yes > " + r + "/etc/skel/.config/gnome-initial-setup-done",
            ". " + r + "/etc/os-release && touch " + r + "/etc/skel/.config/gnome-initial-setup/upgrade-$VERSION_ID-done",
            "printf '[org.gnome.desktop.interface]\\nscaling-factor=2\\n\\n[org.gnome.shell]\\n"
            "welcome-dialog-last-shown-version=\"999\"\\n' > " + r + "/usr/share/glib-2.0/schemas/90-brisel.gschema.override",
            in + "glib-compile-schemas /usr/share/glib-2.0/schemas",
        };
    case LinuxDistribution::popOS:
        return {
            "mkdir -p " + r + "/etc/systemd/system/cosmic-greeter.service.d",
            afterCloudInit(r + "/etc/systemd/system/cosmic-greeter.service.d/brisel.conf"),
            "mkdir -p " + r + "/etc/skel/.config",
            "touch " + r + "/etc/skel/.config/cosmic-initial-setup-done",
            "printf 'XDG_SESSION_TYPE DEFAULT=wayland OVERRIDE=${XDG_SESSION_TYPE}\\n' > " + r + "/etc/skel/.pam_environment",
        };
    case LinuxDistribution::kali: {
        const std::string channels = r + "/etc/skel/.config/xfce4/xfconf/xfce-perchannel-xml";
        return {
            udevRule(r),
            "mkdir -p " + r + "/etc/systemd/system/lightdm.service.d",
            afterCloudInit(r + "/etc/systemd/system/lightdm.service.d/brisel.conf"),
            "printf '#!/bin/sh\\nexport GDK_SCALE=2 XCURSOR_SIZE=48\\nexec \"$@\"\\n' > " + r + "/etc/lightdm/brisel-greeter",
            "chmod 755 " + r + "/etc/lightdm/brisel-greeter",
            "printf '[Seat:*]\\ngreeter-wrapper=/etc/lightdm/brisel-greeter\\n' > " + r + "/etc/lightdm/lightdm.conf.d/80-brisel.conf",
            "mkdir -p " + r + "/etc/skel/.config/kali-HiDPI " + channels,
            "printf '\\nexport QT_SCALE_FACTOR=2\\nexport XCURSOR_SIZE=48\\nexport GDK_SCALE=2\\n' > " + r +
                "/etc/skel/.config/kali-HiDPI/xsession-settings",
            "printf '[ -r \"$HOME/.config/kali-HiDPI/xsession-settings\" ] && . \"$HOME/.config/kali-HiDPI/xsession-settings\"\\n' > " +
                r + "/etc/skel/.xsessionrc",
            xfconfChannelCommand("xsettings",
                                 printfText({"  <property name=\"Gdk\" type=\"empty\">",
                                             "    <property name=\"WindowScalingFactor\" type=\"int\" value=\"2\"/>",
                                             "  </property>"}),
                                 channels),
            xfconfChannelCommand("xfwm4",
                                 printfText({"  <property name=\"general\" type=\"empty\">",
                                             "    <property name=\"theme\" type=\"string\" value=\"Kali-Dark-xHiDPI\"/>",
                                             "  </property>"}),
                                 channels),
        };
    }
    case LinuxDistribution::briselOS:
        return {
            udevRule(r),
            "mkdir -p " + r + "/etc/skel/.config",
            "echo yes > " + r + "/etc/skel/.config/gnome-initial-setup-done",
            "printf '[org.gnome.desktop.interface]\\nscaling-factor=2\\ntoolkit-accessibility=true\\n\\n[org.gnome.shell]\\n"
            "welcome-dialog-last-shown-version=\"999\"\\nfavorite-apps=[\"chromium.desktop\", \"org.gnome.Console.desktop\"]\\n' > " +
                r + "/usr/share/glib-2.0/schemas/90-brisel.gschema.override",
            in + "glib-compile-schemas /usr/share/glib-2.0/schemas",
            "mkdir -p " + r + "/etc/chromium.d",
            "printf '# Brisel: DevTools on a local port, for agents reading the screen as a tree (Brisel Tools).\\n"
            "export CHROMIUM_FLAGS=\"$CHROMIUM_FLAGS --remote-debugging-port=0\"\\n' > " + r + "/etc/chromium.d/brisel",
        };
    case LinuxDistribution::omarchy:
        return {
            udevRule(r),
            "sed -i 's/^local omarchy_monitor_scale = \"auto\"/local omarchy_monitor_scale = 2/' " + r +
                "/etc/skel/.config/hypr/monitors.lua " + r + "/usr/share/omarchy/config/hypr/monitors.lua",
            "mkdir -p " + r + "/etc/mpv",
            "echo 'hwdec=auto-safe' > " + r + "/etc/mpv/mpv.conf",
        };
    }
    return {};
}

std::vector<std::string> postInstallCommands(LinuxDistribution distribution, std::string_view root, bool isTerminal,
                                             std::string_view inTarget) {
    const std::string r(root);
    const std::string settings = " > " + r + "/etc/cloud/cloud.cfg.d/90-brisel.cfg";
    std::vector<std::string> commands;
    switch (distribution) {
    case LinuxDistribution::ubuntu:
        commands.push_back("printf 'datasource_list: [ NoCloud, None ]\\n" +
                           std::string(isTerminal ? "network: {config: disabled}\\n" : "") + "'" + settings);
        break;
    case LinuxDistribution::fedora:
    case LinuxDistribution::centOS: commands.push_back("printf 'datasource_list: [ NoCloud, None ]\\n'" + settings); break;
    case LinuxDistribution::popOS:
        commands.push_back("printf 'datasource_list: [ NoCloud, None ]\\nnetwork: {config: disabled}\\n"
                           "apt: {preserve_sources_list: true}\\n'" + settings);
        break;
    case LinuxDistribution::kali:
        commands.push_back("printf 'datasource_list: [ NoCloud, None ]\\nnetwork: {config: disabled}\\n"
                           "manage_etc_hosts: localhost\\n'" + settings);
        commands.push_back("sed -i '/^127\\.0\\.1\\.1[[:space:]]/d' " + r + "/etc/hosts");
        break;
    case LinuxDistribution::briselOS:
    case LinuxDistribution::omarchy: break;
    }
    auto edition = isTerminal ? terminalCommands(distribution, root, inTarget) : desktopCommands(distribution, root, inTarget);
    commands.insert(commands.end(), edition.begin(), edition.end());
    commands.push_back("mkdir -p " + r + "/media/Brisel");
    commands.push_back("echo '" + std::string(sharedFoldersLine) + "' >> " + r + "/etc/fstab");
    return commands;
}

std::vector<std::string> firstStartOrdering(LinuxDistribution distribution) {
    // Before the login screen and the first console's login prompt.
    switch (distribution) {
    case LinuxDistribution::omarchy:
        return {"After=local-fs.target systemd-user-sessions.service",
                "Before=display-manager.service sddm.service omarchy-provision-owner.service"};
    case LinuxDistribution::briselOS:
        return {"After=local-fs.target", "Before=display-manager.service gdm.service systemd-user-sessions.service"};
    default: return {"After=local-fs.target", "Before=display-manager.service lightdm.service systemd-user-sessions.service"};
    }
}

std::string firstStartSetup(std::string_view root, const std::vector<std::string>& ordering, std::string_view enable) {
    const std::string r(root);
    std::string text;
    // The folder is new on a system without the guest tools.
    text += "mkdir -p " + r + "/usr/lib/brisel\n";
    text += "cat > " + r + "/usr/lib/brisel/first-start <<'END'\n";
    text += "#!/bin/sh\n"
            "# Brisel: the machine's first start, as cloud-init would do it, from the first-start disk's script.\n"
            "# Without the disk yet, nothing happens until the next start; once it went well, never again.\n"
            "waited=0\n"
            "while [ ! -e /dev/disk/by-label/CIDATA ]; do\n"
            "    [ \"$waited\" -ge 30 ] && exit 0\n"
            "    sleep 1\n"
            "    waited=$((waited + 1))\n"
            "done\n"
            "mkdir -p /run/brisel-first-start\n"
            "mount -o ro /dev/disk/by-label/CIDATA /run/brisel-first-start || exit 1\n"
            "sh /run/brisel-first-start/brisel-first-start.sh\n"
            "status=$?\n"
            "umount /run/brisel-first-start\n"
            "[ \"$status\" -eq 0 ] && touch /var/lib/brisel-first-start-done\n"
            "exit \"$status\"\n"
            "END\n";
    text += "chmod 755 " + r + "/usr/lib/brisel/first-start\n";
    text += "cat > " + r + "/etc/systemd/system/brisel-first-start.service <<'END'\n";
    text += "[Unit]\nDescription=Brisel: the VM's first start, without cloud-init\n"
            "ConditionPathExists=!/var/lib/brisel-first-start-done\n";
    for (const auto& line : ordering) text += line + "\n";
    text += "\n[Service]\nType=oneshot\nExecStart=/usr/lib/brisel/first-start\n\n[Install]\nWantedBy=multi-user.target\nEND\n";
    text += std::string(enable) + "\n";
    return text;
}

}  // namespace brisel::LinuxMedia
