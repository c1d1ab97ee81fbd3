#include "hypervisor/network/Bytes.h"

namespace korvane {

uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
    uint64_t wide = sum;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) wide += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) wide += uint32_t(bytes[i]) << 8;
    while (wide >> 32) wide = (wide & 0xFFFFFFFF) + (wide >> 32);
    return uint32_t(wide);
}

uint16_t checksumFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

uint16_t internetChecksum(std::span<const uint8_t> bytes) { return checksumFold(checksumAdd(0, bytes)); }

std::string ipv4String(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace korvane
