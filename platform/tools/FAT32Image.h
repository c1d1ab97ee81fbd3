#pragma once
// A DVD/CD-master disc image with a master boot record and one FAT32 partition filled from a
// folder: what Windows setup boots from. Only regular files and folders are copied, so a symbolic
// link left in the folder (a Windows reparse point, say) can never pull a file of this computer in.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tools {

// Writes `image` (replacing it) sized for the folder's contents; the volume is named `volumeName`
// (upper case, at most 11 characters). Throws tools::Failure or std::system_error; a failed image
// is removed.
void makeFAT32Image(const std::filesystem::path& image, const std::filesystem::path& folder, const std::string& volumeName);

// The image size for a folder holding `contentBytes`: room for FAT32's tables and clusters.
uint64_t fat32ImageSizeMiB(uint64_t contentBytes);

}  // namespace tools
