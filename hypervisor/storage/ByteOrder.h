#pragma once
// Bounds-checked big-endian readers: the value at a byte offset of a byte array, or none when the
// offset leaves too few bytes.
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

std::optional<uint32_t> readUInt32BE(std::span<const uint8_t> bytes, int64_t offset);
std::optional<uint64_t> readUInt64BE(std::span<const uint8_t> bytes, int64_t offset);

}  // namespace korvane
