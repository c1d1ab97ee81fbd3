#pragma once
// Guest RAM in a vector at the machine's RAM base, with a keeper object that tests can watch.
#include "hypervisor/device/GuestMemory.h"

#include <cstring>
#include <memory>
#include <vector>

namespace korvane::testing {

constexpr uint64_t ramBase = 0x40000000;

class GuestRAM {
public:
    explicit GuestRAM(size_t bytes = 1 << 20) : m_ram(std::make_shared<std::vector<uint8_t>>(bytes, 0)) {}

    GuestMemory memory() const { return GuestMemory{ramBase, m_ram->size(), m_ram->data()}; }
    // Keeps the bytes alive, as the machine's RAM mapping is kept by its owner.
    std::shared_ptr<const void> owner() const { return m_ram; }
    uint64_t end() const { return ramBase + m_ram->size(); }
    uint8_t* at(uint64_t address) { return m_ram->data() + (address - ramBase); }
    void put32(uint64_t address, uint32_t value) { std::memcpy(at(address), &value, 4); }

private:
    std::shared_ptr<std::vector<uint8_t>> m_ram;
};

}  // namespace korvane::testing
