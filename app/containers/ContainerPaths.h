#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace defaults {
class Store;
}

namespace brisel {

// Where the container engine keeps its files, all computed from its folder so that the app and the
// engine agree on socket, log, settings and Linux files. Nothing is cached.
struct ContainerPaths {
    std::filesystem::path root;

    // The default folder: "Brisel/Containers" in the user's application data folder
    // (~/.local/share here).
    static std::filesystem::path defaultRoot();
    bool isDefault() const;
    // 8 lower-case hexadecimal digits of the SHA-256 of the folder's path.
    std::string rootHash() const;
    // ~/.brisel/docker.sock for the default folder, else docker-<hash>.sock in the private folder.
    std::filesystem::path socket() const;
    // For the default folder in the user's log folder (~/.local/state/Brisel/Logs), else in `root`.
    std::filesystem::path logFile() const;
    std::filesystem::path settingsFile() const { return root / "settings.json"; }
    std::filesystem::path linuxFolder(int version) const;
    // BRISEL_CONTAINERS_VM when set, else the newest complete version folder, else version 3.
    std::filesystem::path linuxFiles() const;
    static bool kernelFiles(const std::filesystem::path& folder);
};

// The size of the engine's Linux machine, in settings.json: {"memoryMB": …, "cpus": …}.
struct ContainerSettings {
    int64_t memoryMB = 0;
    int64_t cpus = 0;

    // Both keys are required and must be integers; none otherwise (or when the file is unreadable).
    static std::optional<ContainerSettings> read(const std::filesystem::path& file);
    // The main app's setting that holds the containers on/off switch: "BriselContainers", or
    // "BriselContainers." and the library root as stored when "BriselLibraryRoot" is set, so that
    // every library has a switch of its own.
    static std::string enabledKey();
    static std::string enabledKey(const defaults::Store& store);
    void save(const ContainerPaths& paths) const;
    bool operator==(const ContainerSettings&) const = default;
};

// The main app's "BriselLibraryRoot" setting is a non-empty text.
bool hasCustomLibraryRoot();
bool hasCustomLibraryRoot(const defaults::Store& store);

// The home folder from the password database: processes started by agents may have no HOME.
std::filesystem::path userHomeFolder();

}  // namespace brisel
