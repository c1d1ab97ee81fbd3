#pragma once
// Each machine's own app bundle, "VM.app": a byte copy of the Dock helper with an Info.plist naming
// the machine, its icon, an ad-hoc signature and a desktop entry so that the machine has its own
// launcher. It lives inside the machine's bundle, or in the library's "Dock Apps" folder when the
// bundle's volume can't run programs.
#include "shared/model/GuestOS.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel {

struct MachineConfig;

namespace DockApp {

// Where the apps and their registrations go; current() is this user's, tests give their own.
struct Places {
    std::filesystem::path libraryRoot;
    std::filesystem::path applications;  // desktop entries ("<data home>/applications")
    std::filesystem::path icons;         // their 256-pixel icons
    std::filesystem::path mainApp;       // the main app's bundle (BriselDock and BriselMachine.app inside)
    static Places current();
};

std::string bundleIdentifier(const UUID& id);
std::filesystem::path bundleURL(const UUID& id, const Places& places = Places::current());
std::filesystem::path existingURL(const MachineConfig& config, const std::filesystem::path& bundleFolder,
                                  const Places& places = Places::current());
std::filesystem::path mainAppURL();
// False for volumes that can't run an app from a machine bundle: FAT, exFAT, FUSE block devices
// (NTFS and the like) and mounts that forbid running programs.
bool volumeAdmitsApp(const std::filesystem::path& folder);

// Writes or brings up to date the app at `app`; the app, or none when it couldn't be made valid.
std::optional<std::filesystem::path> write(const std::filesystem::path& app, bool inLibrary,
                                           const std::vector<uint8_t>& helper, const MachineConfig& config,
                                           const std::filesystem::path& bundleFolder,
                                           const std::filesystem::path& baseFolder,
                                           const Places& places = Places::current());
void place(const MachineConfig& config, const std::filesystem::path& bundleFolder,
           const std::filesystem::path& baseFolder, const std::vector<uint8_t>& helper,
           const Places& places = Places::current());
void refresh(const MachineConfig& config, const std::filesystem::path& bundleFolder,
             const Places& places = Places::current());
void remove(const UUID& id, const Places& places = Places::current());
void removeBundle(const std::filesystem::path& app);
std::optional<std::vector<uint8_t>> iconData(GuestOS guest, const std::string& symbol);
// False when the file already holds exactly these bytes. Throws the file system's error.
bool writeIfChanged(const std::vector<uint8_t>& data, const std::filesystem::path& file, bool executable);
void sign(const std::filesystem::path& app);
// Whether a process runs the app's executable.
bool isRunning(const std::filesystem::path& app);
// "InfoPlist.strings" of a name.
std::string infoPlistStrings(const std::string& name);

// What this code reads back from an existing app's Info.plist (which may have come from anywhere):
// its base folder and icon signature, none for anything that isn't a dictionary of those strings.
struct AppInfo {
    std::optional<std::string> base;
    std::optional<std::string> icon;
};
AppInfo readAppInfo(std::span<const uint8_t> plist);
void fuzzInfoPlist(std::span<const uint8_t> input);

}  // namespace DockApp
}  // namespace brisel
