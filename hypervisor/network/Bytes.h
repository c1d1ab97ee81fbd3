#pragma once
// Big-endian field access and the Internet checksum shared by every frame builder and parser of the
// network. Readers are bounds-checked: a field that does not lie wholly inside the bytes reads 0.
#include "foundation/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvane {

// The network's readers give 0 where a field doesn't lie wholly inside the bytes.
inline uint16_t readUInt16BE(std::span<const uint8_t> bytes, size_t offset) {
    return brisel::readBE<uint16_t>(bytes, offset).value_or(0);
}

inline uint32_t readUInt32BE(std::span<const uint8_t> bytes, size_t offset) {
    return brisel::readBE<uint32_t>(bytes, offset).value_or(0);
}

inline void writeUInt16BE(uint8_t* at, uint16_t value) { brisel::storeBE(at, value); }
inline void writeUInt32BE(uint8_t* at, uint32_t value) { brisel::storeBE(at, value); }

// Adds the bytes as big-endian 16-bit words to a running sum (an odd last byte is a high byte).
uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes);
// Folds the carries of a running sum into 16 bits (not complemented).
uint16_t checksumFold(uint32_t sum);
// The ones'-complement sum of the bytes, folded, not complemented; the stored checksum is ~result.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// "10.0.2.15" for 0x0A00020F.
std::string ipv4String(uint32_t address);

}  // namespace korvane
