#pragma once
// Guest virtual memory as the guest's own software sees it: a walk of the stage-1 tables (4 KiB
// granule, levels 0-3) that the CPU uses, reading descriptors and data only from guest RAM.
#include "hypervisor/device/GuestMemory.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

// The translation registers of one CPU at one moment.
struct TranslationRegisters {
    uint64_t tcr = 0, ttbr0 = 0, ttbr1 = 0;
};

class GuestVirtualMemory {
public:
    GuestVirtualMemory(const GuestMemory& ram, const TranslationRegisters& registers) : m_ram(ram), m_registers(registers) {}

    std::optional<uint64_t> translate(uint64_t va) const;
    // Exactly length bytes (none below 1); bytes that don't translate to RAM read as zero.
    std::vector<uint8_t> readBytes(uint64_t va, int64_t length) const;
    uint64_t readWord(uint64_t va) const;
    // A user-space, 8-aligned word that translates to RAM; absent otherwise.
    std::optional<uint64_t> readUserWord(uint64_t va) const;

private:
    const uint8_t* ramBytes(uint64_t physical, uint64_t length) const;
    GuestMemory m_ram;
    TranslationRegisters m_registers;
};

}  // namespace korvane
