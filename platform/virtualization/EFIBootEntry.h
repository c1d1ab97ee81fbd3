#pragma once
// A boot entry of the guest firmware's own kind (Boot0000, first in BootOrder) written into its
// variable store: a file on a GPT disk's partition, started with the arguments it is given (the
// Linux kernel's EFI stub reads them as its command line).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace virtualization {

struct GPTPartition {
    uint32_t number = 0;  // from 1
    uint64_t firstLBA = 0, lastLBA = 0;
    std::array<uint8_t, 16> uniqueGUID{};  // as stored on the disk
};

// The disk's EFI system partition (the first one when none says so); nothing when the disk has no
// valid GPT. `read` fills `length` bytes at a byte offset of the disk and says whether it could.
std::optional<GPTPartition> findEFISystemPartition(const std::function<bool(uint64_t offset, void* into, size_t length)>& read);

struct EFIBootEntry {
    std::string description;
    GPTPartition partition;
    std::string file;       // on the partition, with backslashes: "\vmlinuz"
    std::string arguments;  // passed to the file as its load options, in UTF-16
};

// The load option's bytes (attributes, device path, description, arguments).
std::vector<uint8_t> loadOption(const EFIBootEntry& entry);

// Adds Boot0000 and a BootOrder of just it to the store (an empty store is made when the file is
// missing or empty); earlier copies of both are marked deleted, as the firmware does. Throws
// brisel::FoundationError when the file can't be read or written, or when it holds no store or a
// full one.
void writeEFIBootEntry(const std::filesystem::path& store, const EFIBootEntry& entry);

}  // namespace virtualization
