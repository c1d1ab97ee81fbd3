#include "hypervisor/network/Bytes.h"

#include <cstring>

namespace korvane {

uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
    // Eight bytes at a time: big-endian 32-bit halves are congruent, modulo 0xFFFF, to the sum of
    // their 16-bit words, which is all the folded result depends on.
    uint64_t wide = sum;
    const uint8_t* p = bytes.data();
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v = __builtin_bswap64(v);
        wide += (v >> 32) + (v & 0xFFFFFFFF);
    }
    for (; i + 1 < bytes.size(); i += 2) wide += uint32_t(p[i] << 8 | p[i + 1]);
    if (i < bytes.size()) wide += uint32_t(p[i]) << 8;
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
