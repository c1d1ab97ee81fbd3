#pragma once
// One PCI function's 4 KiB configuration space: the bytes the guest reads, the mask of bits it may
// change, the memory BARs and the MSI or MSI-X capability offsets. Every access takes a small lock,
// so a device reading its MSI-X control never sees a half-written value.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace korvane {

class PCIConfiguration {
public:
    struct BAR {
        uint64_t size = 0;  // a power of two of at least 16
        bool is64Bit = false;
        bool prefetchable = false;
    };
    struct MSITarget {
        uint64_t address = 0;
        uint32_t data = 0;
    };
    static constexpr size_t spaceSize = 4096;
    using Space = std::array<uint8_t, spaceSize>;

    // classCode is 24 bits; interruptPin 0 none, 1 INTA … 4 INTD.
    PCIConfiguration(uint16_t vendorID, uint16_t deviceID, uint32_t classCode, uint8_t revision,
                     std::map<int, BAR> bars, uint8_t interruptPin);

    const std::map<int, BAR>& bars() const { return m_bars; }
    std::optional<uint16_t> msiOffset() const;
    std::optional<uint16_t> msixOffset() const;
    void setMSIXOffset(uint16_t offset);

    // Little-endian value of width bytes at offset; bytes past the space read 0.
    uint64_t read(uint64_t offset, int width) const;
    // A guest write: only the bits of the write mask change; bytes past the space are dropped.
    void write(uint64_t offset, int width, uint64_t value);
    // Stores a 16-bit value ignoring the mask (identity fields such as the subsystem ID).
    void writeUInt16(uint64_t offset, uint16_t value);

    // Appends a capability; mask covers body bytes from offset + 2 on and may be shorter.
    uint16_t addCapability(uint8_t id, uint16_t offset, std::span<const uint8_t> body, std::span<const uint8_t> mask);
    void addMSICapability(uint16_t offset);

    std::optional<MSITarget> msiTarget() const;
    std::optional<uint64_t> barAddress(int index) const;
    uint16_t command() const { return uint16_t(read(0x04, 2)); }
    uint8_t interruptPin() const { return uint8_t(read(0x3D, 1)); }

    Space bytes() const;
    Space writable() const;
    // Takes the guest-writable bits from saved and keeps every other bit as built.
    void mergeSaved(std::span<const uint8_t> saved);

private:
    uint64_t readLocked(uint64_t offset, int width) const;
    mutable std::mutex m_lock;
    Space m_bytes{};
    Space m_writable{};
    std::map<int, BAR> m_bars;
    std::optional<uint16_t> m_msiOffset;
    std::optional<uint16_t> m_msixOffset;
};

}  // namespace korvane
