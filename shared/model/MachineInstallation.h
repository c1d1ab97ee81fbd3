#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel {

// Where an installer image lies: with the library's base systems, in the machine's folder, or in a
// chosen folder.
struct InstallerPlace {
    enum class Kind { baseOS, machine, folder };
    Kind kind = Kind::baseOS;
    std::string path;  // folder only

    static InstallerPlace baseOS() { return {Kind::baseOS, {}}; }
    static InstallerPlace machine() { return {Kind::machine, {}}; }
    static InstallerPlace folder(std::string path) { return {Kind::folder, std::move(path)}; }
    static std::optional<Kind> kindFromKey(std::string_view key);

    friend bool operator==(const InstallerPlace& a, const InstallerPlace& b) {
        return a.kind == b.kind && (a.kind != Kind::folder || a.path == b.path);
    }
};

struct MachineInstallation {
    std::string source;
    std::optional<std::string> installer;
    std::optional<bool> isDVD;
    std::optional<bool> isCopied;
    std::optional<bool> isInstalled;
    std::optional<bool> installsUpdates;
    std::optional<bool> isStopped;
    std::optional<InstallerPlace> installerPlace;
    friend bool operator==(const MachineInstallation&, const MachineInstallation&) = default;
};

}  // namespace brisel
