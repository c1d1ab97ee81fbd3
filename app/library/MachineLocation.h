#pragma once
// An extra folder of the library that holds machine bundles, found again through its bookmark first
// and its path second, never inside a trash folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct MachineLocation {
    std::string path;
    std::optional<std::vector<uint8_t>> bookmark;

    bool operator==(const MachineLocation&) const = default;

    // A location for the folder: its standardized path and a bookmark (none when one can't be made).
    static MachineLocation make(const std::filesystem::path& folder);

    std::optional<std::filesystem::path> resolvedURL() const;
    std::string folderName() const;
    std::optional<std::string> volumeName() const;
    // "<folder> on <volume>" for a folder on a drive that is not internal, else the folder's name.
    std::string displayName() const;
};

// The standardized form of a path: absolute, "." and ".." resolved, no trailing slash.
std::filesystem::path standardized(const std::filesystem::path& path);

// Whether a component of the path is a trash folder.
bool isInTrash(const std::filesystem::path& path);

}  // namespace brisel
