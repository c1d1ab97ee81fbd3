#pragma once
// A machine's stable identity: the UUID kept in its configuration, from which the SMBIOS serial
// numbers and UUID (and the NVMe disk's serial) are derived.
#include <array>
#include <cstdint>
#include <string>

namespace korvane {

struct HardwareIdentity {
    std::array<uint8_t, 16> uuid{};

    bool operator==(const HardwareIdentity&) const = default;

    // Upper-case hex of the UUID bytes [start, end), 0 <= start <= end <= 16.
    std::string hex(int start, int end) const;
    std::string systemSerial() const { return "Brisel-" + hex(0, 6); }
    std::string baseboardSerial() const { return "Brisel-" + hex(6, 12); }
    // The UUID as SMBIOS 2.6 and later store it: the first three fields little-endian.
    std::array<uint8_t, 16> smbiosUUID() const;
};

}  // namespace korvane
