#include "hypervisor/bluetooth/BluetoothUUID.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace korvane {
namespace {

// The first 12 bytes of 00000000-0000-1000-8000-00805F9B34FB, least significant first.
constexpr std::array<uint8_t, 12> baseSuffix{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};

std::optional<uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

BluetoothUUID BluetoothUUID::canonicalBytes() const {
    if (m_bytes.size() == 16 && std::equal(baseSuffix.begin(), baseSuffix.end(), m_bytes.begin()) &&
        m_bytes[14] == 0 && m_bytes[15] == 0)
        return BluetoothUUID({m_bytes[12], m_bytes[13]});
    return *this;
}

BluetoothUUID BluetoothUUID::longForm() const {
    if (m_bytes.size() != 2 && m_bytes.size() != 4) return *this;
    std::vector<uint8_t> bytes(baseSuffix.begin(), baseSuffix.end());
    bytes.insert(bytes.end(), m_bytes.begin(), m_bytes.end());
    bytes.resize(16, 0);
    return BluetoothUUID(std::move(bytes));
}

std::optional<BluetoothUUID> BluetoothUUID::fromString(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '-') digits += c;
    if (digits.size() != 4 && digits.size() != 8 && digits.size() != 32) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        auto high = hexDigit(digits[i]), low = hexDigit(digits[i + 1]);
        if (!high || !low) return std::nullopt;
        bytes.push_back(uint8_t(*high << 4 | *low));
    }
    std::reverse(bytes.begin(), bytes.end());
    return BluetoothUUID(std::move(bytes)).canonicalBytes();
}

std::string BluetoothUUID::string() const {
    std::string text;
    char digits[3];
    for (size_t i = m_bytes.size(); i-- > 0;) {
        std::snprintf(digits, sizeof digits, "%02X", m_bytes[i]);
        text += digits;
        const size_t written = m_bytes.size() - i;
        if (m_bytes.size() == 16 && (written == 4 || written == 6 || written == 8 || written == 10)) text += '-';
    }
    return text;
}

}  // namespace korvane
