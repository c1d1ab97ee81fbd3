#pragma once
// Finds a Linux guest's EFI loader by reading its disk (GUID partition table, then the FAT volume of
// the EFI System Partition) and turns it into a firmware boot entry. The disk is guest data: every
// structure read is checked, and a malformed one simply yields no loader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel {

namespace LinuxBootEntry {

// Bytes at (offset, count); may return fewer (none at or past the end); may throw.
using Reader = std::function<std::vector<uint8_t>(uint64_t offset, uint64_t count)>;

struct Loader {
    uint32_t partition = 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
    std::array<uint8_t, 16> signature{};
    std::string path;   // "\EFI\<folder>\<file>"
    std::string label;
    std::string arguments;  // handed to the loader as its load options (a kernel's command line); none when empty
    friend bool operator==(const Loader&, const Loader&) = default;

    // The EFI_LOAD_OPTION bytes of Boot0000.
    std::vector<uint8_t> loadOption() const;
};

std::optional<Loader> findLoader(const Reader& read);
// The file `path` ("\vmlinuz") of the disk's EFI System Partition as a loader (the partition as
// its GUID partition table gives it); none when the disk has no such partition. The file itself is
// not looked for: the firmware says so when it is missing.
std::optional<Loader> loaderAt(const Reader& read, const std::string& path, const std::string& label);
// Whether EFI\BOOT\BOOTAA64.EFI is on the disk's EFI System Partition.
bool hasRemovableMediaLoader(const Reader& read);

// Replaces the file at `path` with a fresh variable store holding Boot0000 for `loader` and BootOrder.
void makeVariableStore(const std::filesystem::path& path, const Loader& loader);
// Sets Boot0000 for `loader` and BootOrder in the store at `path`, keeping its other variables; a
// missing, empty or unreadable store is replaced by a fresh one.
void setBootEntry(const std::filesystem::path& path, const Loader& loader);

// A reader over a file (an image whose bytes are the disk's).
Reader fileReader(const std::filesystem::path& path);

// Runs findLoader over `input` taken as a whole disk: the fuzz target's body.
void fuzzFindLoader(std::span<const uint8_t> input);

}  // namespace LinuxBootEntry

}  // namespace brisel
