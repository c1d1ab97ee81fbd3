#pragma once
// What the library asks of the volume that holds a path: its name, whether it is internal, its
// identifier, its file-system type, and a bookmark that finds a folder again by its volume's UUID.
#include "platform/workspace/MountTable.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace workspace {

// The file system's UUID and label of a block device ("/dev/vda1"), read with libblkid (its cache
// when the device cannot be probed by this user).
std::optional<std::string> deviceUUID(const std::string& device);
std::optional<std::string> deviceLabel(const std::string& device);
// "/dev/<name>" of a block device number, from sysfs; none for file systems without a device.
std::optional<std::string> deviceNode(dev_t device);

// The volume's label when it has one, else its mount point's last component (none for "/").
std::optional<std::string> volumeName(const std::filesystem::path& path, const MountTable& table = MountTable::current());
// Whether the volume's block device is not removable (sysfs); none when the volume has no block device.
std::optional<bool> volumeIsInternal(const std::filesystem::path& path, const MountTable& table = MountTable::current());
// The file-system type of the volume, lower case ("ext4", "vfat"); none when unknown.
std::optional<std::string> volumeType(const std::filesystem::path& path, const MountTable& table = MountTable::current());
// The device number of the file system that holds the path (st_dev), none when it can't be examined.
std::optional<dev_t> volumeIdentifier(const std::filesystem::path& path);
// Both paths can be examined and lie on the same file system.
bool sameVolume(const std::filesystem::path& a, const std::filesystem::path& b);

// A bookmark: the volume's UUID and the folder's path inside that file system, so that a location
// is found again when its drive is mounted somewhere else. Resolving never mounts anything, and a
// folder moved within its volume is not followed. None when the volume has no UUID.
std::optional<std::vector<uint8_t>> makeBookmark(const std::filesystem::path& path,
                                                 const MountTable& table = MountTable::current());
std::optional<std::filesystem::path> resolveBookmark(std::span<const uint8_t> bookmark,
                                                     const MountTable& table = MountTable::current());

// The parts of a bookmark's bytes; none when they are not a bookmark of ours.
struct BookmarkParts {
    std::string volumeUUID;
    std::string pathInVolume;
};
std::optional<BookmarkParts> decodeBookmark(std::span<const uint8_t> bookmark);
std::vector<uint8_t> encodeBookmark(const BookmarkParts& parts);

void fuzzBookmark(std::span<const uint8_t> input);

}  // namespace workspace
