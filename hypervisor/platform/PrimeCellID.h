#pragma once
// The identification registers at 0xFE0-0xFFC of an Arm PrimeCell: one byte per 32-bit register;
// an unaligned offset reads the byte of the register it falls in.
#include <array>
#include <cstdint>
#include <optional>

namespace korvane {

inline std::optional<uint64_t> primeCellID(const std::array<uint8_t, 8>& bytes, uint64_t offset) {
    if (offset < 0xFE0 || offset > 0xFFF) return std::nullopt;
    return bytes[(offset - 0xFE0) / 4];
}

}  // namespace korvane
