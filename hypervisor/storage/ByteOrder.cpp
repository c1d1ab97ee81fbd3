#include "hypervisor/storage/ByteOrder.h"

#include "hypervisor/storage/QCOW2Format.h"

namespace korvane {

std::optional<uint32_t> readUInt32BE(std::span<const uint8_t> bytes, int64_t offset) {
    if (offset < 0 || uint64_t(offset) > bytes.size() || bytes.size() - uint64_t(offset) < 4) return std::nullopt;
    return qcow2::be32(bytes.data() + offset);
}

std::optional<uint64_t> readUInt64BE(std::span<const uint8_t> bytes, int64_t offset) {
    if (offset < 0 || uint64_t(offset) > bytes.size() || bytes.size() - uint64_t(offset) < 8) return std::nullopt;
    return qcow2::be64(bytes.data() + offset);
}

}  // namespace korvane
