#pragma once
// An empty UEFI variable store laid out as the guest firmware keeps it in its variables flash: a
// firmware volume of three 256 KiB blocks — the variable store (authenticated variables), the
// fault-tolerant-write working block and its spare — erased to 0xFF after their headers.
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
};

// The bytes of an empty store.
std::vector<uint8_t> emptyEFIVariableStore();

// Writes an empty store at `path`, which must not exist yet (mode 0644). Throws
// brisel::FoundationError.
void createEFIVariableStore(const std::filesystem::path& path);

}  // namespace virtualization
