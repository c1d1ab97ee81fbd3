#pragma once
// Unsigned integers in big- and little-endian byte order, the one place the tree turns bytes of
// files, disks, guests and the network into numbers and back.
//
// load and store work on exactly sizeof(T) bytes at a pointer the caller has bounds-checked. read
// works on a byte span and gives nothing when the offset leaves fewer than sizeof(T) bytes (callers
// that want 0 there say so with value_or(0)).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brisel {

enum class Endian { big, little };

template <std::unsigned_integral T, Endian order>
constexpr T load(const uint8_t* at) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        size_t shift = order == Endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
        value |= T(T(at[i]) << shift);
    }
    return value;
}

template <std::unsigned_integral T, Endian order>
constexpr void store(uint8_t* at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        size_t shift = order == Endian::big ? 8 * (sizeof(T) - 1 - i) : 8 * i;
        at[i] = uint8_t(value >> shift);
    }
}

template <std::unsigned_integral T, Endian order>
constexpr std::optional<T> read(std::span<const uint8_t> bytes, uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    return load<T, order>(bytes.data() + offset);
}

template <std::unsigned_integral T>
constexpr T loadBE(const uint8_t* at) { return load<T, Endian::big>(at); }
template <std::unsigned_integral T>
constexpr T loadLE(const uint8_t* at) { return load<T, Endian::little>(at); }
template <std::unsigned_integral T>
constexpr void storeBE(uint8_t* at, T value) { store<T, Endian::big>(at, value); }
template <std::unsigned_integral T>
constexpr void storeLE(uint8_t* at, T value) { store<T, Endian::little>(at, value); }
template <std::unsigned_integral T>
constexpr std::optional<T> readBE(std::span<const uint8_t> bytes, uint64_t offset) {
    return read<T, Endian::big>(bytes, offset);
}
template <std::unsigned_integral T>
constexpr std::optional<T> readLE(std::span<const uint8_t> bytes, uint64_t offset) {
    return read<T, Endian::little>(bytes, offset);
}

}  // namespace brisel
