#pragma once
// An empty UEFI variable store laid out as the guest firmware keeps it in its variables flash: a
// firmware volume of three 256 KiB blocks — the variable store (authenticated variables), the
// fault-tolerant-write working block and its spare — erased to 0xFF after their headers.
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace virtualization {

struct EFIVariableStoreLayout {
    static constexpr uint64_t blockSize = 0x40000;
    static constexpr uint64_t volumeSize = 3 * blockSize;
    static constexpr uint64_t volumeHeaderSize = 0x48;
    static constexpr uint64_t storeHeaderSize = 0x1C;
    static constexpr uint64_t workingBlockOffset = blockSize;
    // The variable store's format GUID (authenticated variables), in its stored byte order.
    static constexpr std::array<uint8_t, 16> authenticatedVariableStore = {
        0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};
};

// The bytes of an empty store.
std::vector<uint8_t> emptyEFIVariableStore();

// Writes an empty store at `path`, which must not exist yet (mode 0644). Throws
// brisel::FoundationError.
void createEFIVariableStore(const std::filesystem::path& path);

}  // namespace virtualization
