#pragma once
// Filling a new machine's bundle for its install: the system disk, the install media and the answers
// that let the installer run without a person, after a space check of the drives they go on.
#include "app/installs/InstallSpace.h"
#include "app/installs/OSImage.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineInstallation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace brisel {

struct LibraryPaths;
struct BaseManifest;

// The base.json of a machine installed from `image` on a disk of `diskSize` bytes.
BaseManifest baseManifest(const OSImage& image, int64_t diskSize);

struct BundlePreparation {
    // Writes vars.fd from the app's Windows firmware template (the machine library's); none throws
    // "the Windows firmware is missing from Brisel".
    std::function<void(const std::filesystem::path&)> makeWindowsVars;
    // Where the Windows answer file is written for a moment (the private scratch folder when empty).
    std::filesystem::path scratch;
    // The Windows name of this computer's time zone (from /etc/localtime when empty).
    std::string windowsTimeZone;
    // What the room check asks of the drives (the live ones when empty).
    std::optional<InstallSpace::Volumes> volumes;
};

inline constexpr int64_t newDiskSize = 1'000'000'000'000;

// Clears an earlier attempt, checks the room, writes base.json and the guest's files, and returns the
// installation record naming the install media. macOS guests are refused on this computer.
MachineInstallation prepareBundle(const std::filesystem::path& bundle, const OSImage& image, const MachineConfig& config,
                                  const LibraryPaths& paths, const BundlePreparation& preparation = {});

}  // namespace brisel
