#pragma once
// A machine's stable identity across runs. Its data representation is our own small file format:
// the magic "BRSLMID1", 16 random bytes, and the CRC-32 of those 24 bytes (little-endian), so that a
// damaged or foreign file is told apart from an identifier and replaced.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace virtualization {

class MachineIdentifier {
public:
    static constexpr size_t dataSize = 28;

    // A new identifier from the kernel's random source.
    MachineIdentifier();
    // None unless the bytes are exactly an identifier's data representation.
    static std::optional<MachineIdentifier> fromDataRepresentation(std::span<const uint8_t> data);

    std::vector<uint8_t> dataRepresentation() const;
    const std::array<uint8_t, 16>& value() const { return m_value; }
    friend bool operator==(const MachineIdentifier&, const MachineIdentifier&) = default;

private:
    std::array<uint8_t, 16> m_value{};
};

}  // namespace virtualization
