#pragma once
// Big-endian field access and the Internet checksum shared by every frame builder and parser of the
// network. Readers are bounds-checked: a field that does not lie wholly inside the bytes reads 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvane {

inline uint16_t readUInt16BE(std::span<const uint8_t> bytes, size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
    return uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
}

inline uint32_t readUInt32BE(std::span<const uint8_t> bytes, size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 | uint32_t(bytes[offset + 2]) << 8 |
           bytes[offset + 3];
}

inline void writeUInt16BE(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

inline void writeUInt32BE(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

// Adds the bytes as big-endian 16-bit words to a running sum (an odd last byte is a high byte).
uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes);
// Folds the carries of a running sum into 16 bits (not complemented).
uint16_t checksumFold(uint32_t sum);
// The ones'-complement sum of the bytes, folded, not complemented; the stored checksum is ~result.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// "10.0.2.15" for 0x0A00020F.
std::string ipv4String(uint32_t address);

}  // namespace korvane
