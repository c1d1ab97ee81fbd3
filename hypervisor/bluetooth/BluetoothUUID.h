#pragma once
// A Bluetooth UUID as ATT and advertising data carry it: 2, 4 or 16 bytes, least significant
// byte first. Equal when the bytes are; a 16-bit UUID equals its 128-bit form only after
// canonicalBytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class BluetoothUUID {
public:
    BluetoothUUID() = default;
    explicit BluetoothUUID(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    // A 128-bit UUID on the base UUID with zero upper 16 bits becomes its 2-byte form; every
    // other value stays as it is.
    BluetoothUUID canonicalBytes() const;
    // The 16-byte form.
    BluetoothUUID longForm() const;
    // 4, 8 or 32 hexadecimal digits, dashes ignored; canonical. Anything else: none.
    static std::optional<BluetoothUUID> fromString(std::string_view text);
    // Most significant byte first, upper case; 16-byte values in the 8-4-4-4-12 layout.
    std::string string() const;

    bool operator==(const BluetoothUUID&) const = default;
    auto operator<=>(const BluetoothUUID&) const = default;

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace korvane
