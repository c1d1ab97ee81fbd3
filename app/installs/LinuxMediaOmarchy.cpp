// Answers of Omarchy's installer and the part of its install that is ours.
#include "app/installs/LinuxMediaAnswers.h"

#include "app/installs/LinuxMediaCommands.h"
#include "app/installs/LinuxRelease.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace brisel::LinuxMedia {

namespace {

using Json = nlohmann::ordered_json;

Json bytes(int64_t value) {
    Json size;
    size["sector_size"] = Json{{"unit", "B"}, {"value", 512}};
    size["unit"] = "B";
    size["value"] = value;
    return size;
}

Json partition(Json btrfs, Json flags, const char* fsType, Json mountOptions, Json mountpoint, const char* id, int64_t size,
               int64_t start) {
    Json part;
    part["btrfs"] = std::move(btrfs);
    part["dev_path"] = nullptr;
    part["flags"] = std::move(flags);
    part["fs_type"] = fsType;
    part["mount_options"] = std::move(mountOptions);
    part["mountpoint"] = std::move(mountpoint);
    part["obj_id"] = id;
    part["size"] = bytes(size);
    part["start"] = bytes(start);
    part["status"] = "create";
    part["type"] = "primary";
    return part;
}

Json subvolume(const char* mountpoint, const char* name) {
    Json volume;
    volume["mountpoint"] = mountpoint;
    volume["name"] = name;
    return volume;
}

const char* const loginScript = R"SH(# Brisel: Omarchy's install, unattended, with the answers on Brisel's disk; then Brisel's part, then power off.
if [ "$(tty)" = /dev/tty1 ]; then
    export OMARCHY_UI_AUTO_REBOOT=no
    (tail -n +1 -F /var/log/omarchy-install.log > /dev/hvc0 2>&1 &)
    ~/.automated_script.sh
    if jq -e '.finished_at and all(.phases[]; .status == "ok")' /run/omarchy-install/state.json > /dev/null 2>&1; then
        mkdir -p /run/brisel
        # The script's own status, kept past the pipe into the log (the login shell may be any sh).
        rm -f /run/brisel-install.status
        if mount -o ro /dev/disk/by-label/CIDATA /run/brisel; then
            { bash /run/brisel/brisel-install.sh; echo $? > /run/brisel-install.status; } 2>&1 | tee -a /var/log/omarchy-install.log
        fi
        if [ "$(cat /run/brisel-install.status 2>/dev/null)" = 0 ]; then
            sync
            sleep 2
            systemctl poweroff
        else
            echo "Brisel couldn't finish the install: its log is /var/log/omarchy-install.log."
        fi
    fi
fi
)SH";

const char* const vdagentScript = R"SH(#!/bin/sh
# Brisel: installs spice-vdagent once the VM is online, from package lists of its own, and only when
# it needs nothing newer than the system has.
set -e
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
chmod 755 "$lists"
tries=0
until pacman --dbpath "$lists" -Sy > /dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 30 ] || exit 1
    sleep 2
done
file=$(pacman --dbpath "$lists" -Sp --nodeps --nodeps spice-vdagent)
pacman --dbpath "$lists" -Sw --noconfirm --nodeps --nodeps spice-vdagent
pacman -U --noconfirm --needed "/var/cache/pacman/pkg/${file##*/}"
systemctl start spice-vdagentd.socket || systemctl start spice-vdagentd.service
for user in $(loginctl list-users --no-legend | awk '{ print $2 }'); do
    systemctl --user -M "$user@" daemon-reload || true
    systemctl --user -M "$user@" start spice-vdagent.service || true
done
)SH";

const char* const vdagentUnit = "[Unit]\n"
                                "Description=Brisel: spice-vdagent, for copy and paste with the Mac\n"
                                "ConditionPathExists=!/usr/bin/spice-vdagent\n"
                                "Wants=network-online.target\n"
                                "After=network-online.target\n"
                                "\n"
                                "[Service]\n"
                                "Type=oneshot\n"
                                "ExecStart=/usr/lib/brisel/spice-vdagent\n"
                                "Restart=on-failure\n"
                                "RestartSec=60\n"
                                "\n"
                                "[Install]\n"
                                "WantedBy=multi-user.target\n";

}  // namespace

std::string archinstallConfiguration(int64_t diskSize) {
    const int64_t mebibyte = 1'048'576;
    const int64_t disk = diskSize / mebibyte * mebibyte;
    Json configuration;
    configuration["app_config"] = nullptr;
    configuration["archinstall-language"] = "English";
    configuration["auth_config"] = Json::object();
    configuration["audio_config"] = Json{{"audio", "pipewire"}};
    configuration["bootloader_config"] = Json{{"bootloader", "Limine"}, {"uki", false}, {"removable", false}};
    configuration["custom_commands"] = Json::array();
    Json omarchy;
    omarchy["input_method"] = "none";
    omarchy["input_xkb_layout"] = "";
    omarchy["language"] = "en";
    omarchy["mode"] = "full_disk";
    omarchy["defer_provisioning"] = true;
    omarchy["target_mount"] = "/mnt";
    omarchy["boot"] = Json{{"esp_mount", "/boot"}, {"esp_path", "/EFI/limine"}, {"efi_binary", "limine_aa64.efi"}, {"enable_fallback", true}};
    omarchy["storage"] = Json{{"kernel", "linux-omarchy"}};
    configuration["omarchy_install"] = std::move(omarchy);
    Json device;
    device["device"] = "/dev/vda";
    device["partitions"] = Json::array({
        partition(Json::array(), Json::array({"boot", "esp"}), "fat32", Json::array(), "/boot",
                  "ea21d3f2-82bb-49cc-ab5d-6f81ae94e18d", 2'147'483'648, mebibyte),
        partition(Json::array({subvolume("/", "@"), subvolume("/home", "@home"), subvolume("/var/log", "@log"),
                               subvolume("/var/cache/pacman/pkg", "@pkg")}),
                  Json::array(), "btrfs", Json::array({"compress=zstd"}), nullptr, "8c2c2b92-1070-455d-b76a-56263bab24aa",
                  disk - 2'149'580'800, 2'148'532'224),
    });
    device["wipe"] = true;
    configuration["disk_config"] = Json{{"config_type", "default_layout"}, {"device_modifications", Json::array({device})}};
    configuration["hostname"] = "omarchy";
    configuration["kernels"] = Json::array({"linux-omarchy"});
    configuration["network_config"] = Json{{"type", "iso"}};
    configuration["ntp"] = true;
    configuration["parallel_downloads"] = 8;
    configuration["script"] = nullptr;
    configuration["services"] = Json::array();
    configuration["swap"] = true;
    configuration["timezone"] = "UTC";
    configuration["locale_config"] = Json{{"kb_layout", "us"}, {"sys_enc", "UTF-8"}, {"sys_lang", "en_US.UTF-8"}};
    Json mirrors;
    mirrors["custom_repositories"] = Json::array();
    mirrors["custom_servers"] = Json::array({Json{{"url", ReleaseHosts::current().omarchyPackages + "/$arch/$repo"}}});
    mirrors["mirror_regions"] = Json::object();
    mirrors["optional_repositories"] = Json::array();
    configuration["mirror_config"] = std::move(mirrors);
    configuration["packages"] = Json::array({"base-devel", "git", "omarchy-keyring", "omarchy-settings", "omarchy"});
    configuration["profile_config"] = Json{{"gfx_driver", nullptr}, {"greeter", nullptr}, {"profile", Json::object()}};
    configuration["version"] = "3.0.9";
    return configuration.dump(4);
}

std::string omarchyUserData() {
    std::string content;
    try {
        content = Json(loginScript).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        content = "\"\"";
    }
    return "#cloud-config\nusers: []\nwrite_files:\n  - path: /root/.zlogin\n    permissions: \"0644\"\n    content: " + content + "\n";
}

std::string omarchyInstallScript() {
    std::string script =
        "#!/bin/bash\n"
        "# Brisel: our part of Omarchy's install for a new VM, after Omarchy's own, with the installed system at\n"
        "# /mnt. It has no account yet: the VM makes it on its first start, with Omarchy's own first-boot setup.\n"
        "set -euo pipefail\n"
        "step() { printf '\\n== Brisel: %s\\n' \"$*\"; }\n"
        "findmnt /mnt/boot > /dev/null\n"
        "\n"
        "step \"Brisel's first start, which makes each VM's account\"\n"
        "mkdir -p /mnt/usr/lib/brisel\n";
    script += firstStartSetup("/mnt", firstStartOrdering(LinuxDistribution::omarchy),
                              "arch-chroot /mnt systemctl enable brisel-first-start.service");
    script += "\nstep \"spice-vdagent, for copy and paste with the Mac, once the VM is online\"\n";
    script += "cat > /mnt/usr/lib/brisel/spice-vdagent <<'END'\n" + std::string(vdagentScript) + "END\n";
    script += "chmod 755 /mnt/usr/lib/brisel/spice-vdagent\n";
    script += "cat > /mnt/etc/systemd/system/brisel-spice-vdagent.service <<'END'\n" + std::string(vdagentUnit) + "END\n";
    script += "arch-chroot /mnt systemctl enable brisel-spice-vdagent.service\n";
    script += "\nstep \"Setting up the installed system\"\n";
    for (const auto& command : postInstallCommands(LinuxDistribution::omarchy, "/mnt", false, "arch-chroot /mnt "))
        script += command + "\n";
    script += "step Done\n";
    return script;
}

}  // namespace brisel::LinuxMedia
