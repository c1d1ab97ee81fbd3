#include "hypervisor/engine/GuestVirtualMemory.h"

#include <cstring>

namespace korvane {

namespace {
constexpr uint64_t addressField = 0x0000FFFFFFFFF000ull;
constexpr uint64_t pageSize = 0x1000;
bool belowRAM(uint64_t table) { return (table >> 30 & 0x3FFFF) == 0; }  // bits 47:30 all zero
}  // namespace

const uint8_t* GuestVirtualMemory::ramBytes(uint64_t physical, uint64_t length) const {
    return m_ram.pointer(physical, length);
}

std::optional<uint64_t> GuestVirtualMemory::translate(uint64_t va) const {
    bool upper = va >> 63;
    uint64_t ttbr = upper ? m_registers.ttbr1 : m_registers.ttbr0;
    unsigned txsz = unsigned(upper ? (m_registers.tcr >> 16) & 0x3F : m_registers.tcr & 0x3F);
    if (belowRAM(ttbr)) return std::nullopt;
    int level = txsz < 25 ? 0 : txsz < 34 ? 1 : 2;
    uint64_t table = ttbr & addressField;
    while (true) {
        unsigned shift = 39 - 9 * unsigned(level);
        uint64_t at = table | ((va >> shift & 0x1FF) << 3);
        const uint8_t* bytes = ramBytes(at, 8);
        if (!bytes) return std::nullopt;
        uint64_t descriptor;
        std::memcpy(&descriptor, bytes, 8);
        if (!(descriptor & 1)) return std::nullopt;
        if (level == 3 || !(descriptor & 2)) {
            uint64_t low = (uint64_t(1) << shift) - 1;
            return (descriptor & addressField & ~low) | (va & low);
        }
        table = descriptor & addressField;
        if (belowRAM(table)) return std::nullopt;
        ++level;
    }
}

std::vector<uint8_t> GuestVirtualMemory::readBytes(uint64_t va, int64_t length) const {
    if (length < 1) return {};
    std::vector<uint8_t> out(size_t(length), 0);
    uint64_t done = 0;
    while (done < uint64_t(length)) {
        uint64_t address = va + done;
        uint64_t piece = std::min<uint64_t>(pageSize - (address & (pageSize - 1)), uint64_t(length) - done);
        if (auto physical = translate(address))
            if (const uint8_t* source = ramBytes(*physical, piece)) std::memcpy(out.data() + done, source, piece);
        done += piece;
    }
    return out;
}

uint64_t GuestVirtualMemory::readWord(uint64_t va) const {
    auto bytes = readBytes(va, 8);
    uint64_t value;
    std::memcpy(&value, bytes.data(), 8);
    return value;
}

std::optional<uint64_t> GuestVirtualMemory::readUserWord(uint64_t va) const {
    if (va < 1 || va > 0x7FFFFFFFFFFF || va % 8) return std::nullopt;
    auto physical = translate(va);
    if (!physical) return std::nullopt;
    const uint8_t* bytes = ramBytes(*physical, 8);
    if (!bytes) return std::nullopt;
    uint64_t value;
    std::memcpy(&value, bytes, 8);
    return value;
}

}  // namespace korvane
