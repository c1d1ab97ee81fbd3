#pragma once
// Guest RAM in a vector, at the real RAM base, and a driver's view of split rings: tests write
// descriptors and available entries as a guest driver would and read what the device published.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/virtio/Virtqueue.h"

#include <cstring>
#include <span>
#include <vector>

namespace korvane::testing {

constexpr uint64_t ramBase = 0x40000000;

class FakeGuest {
public:
    explicit FakeGuest(size_t bytes = 4 << 20) : m_ram(bytes, 0) {}

    GuestMemory memory() { return GuestMemory{ramBase, m_ram.size(), m_ram.data()}; }
    uint64_t ramEnd() const { return ramBase + m_ram.size(); }
    uint8_t* at(uint64_t address) { return m_ram.data() + (address - ramBase); }

    // Areas placed in the first MiB, one 64 KiB slot per queue number; the queue is enabled.
    Virtqueue makeQueue(uint16_t size, int slot = 0) {
        Virtqueue q = Virtqueue::fresh(size);
        uint64_t area = ramBase + 0x10000 * uint64_t(slot);
        q.descriptorArea = area;
        q.driverArea = area + 16 * uint64_t(size);
        q.deviceArea = (q.driverArea + 6 + 2 * uint64_t(size) + 3) & ~uint64_t(3);
        q.isEnabled = true;
        return q;
    }
    void setDescriptor(const Virtqueue& q, uint16_t index, Descriptor d) {
        std::memcpy(at(q.descriptorArea + 16 * uint64_t(index)), &d, 16);
    }
    // ring[idx % size] = head; ++idx
    void offer(const Virtqueue& q, uint16_t head) {
        uint16_t idx = load16(q.driverArea + 2);
        store16(q.driverArea + 4 + 2 * uint64_t(idx % q.size), head);
        store16(q.driverArea + 2, uint16_t(idx + 1));
    }
    uint16_t usedIndex(const Virtqueue& q) { return load16(q.deviceArea + 2); }
    UsedElement used(const Virtqueue& q, uint16_t slot) {
        uint32_t e[2];
        std::memcpy(e, at(q.deviceArea + 4 + 8 * uint64_t(slot % q.size)), 8);
        return {uint16_t(e[0]), e[1]};
    }
    void setNoInterrupt(const Virtqueue& q, bool on) { store16(q.driverArea, on ? 1 : 0); }
    void setAvailableIndex(const Virtqueue& q, uint16_t v) { store16(q.driverArea + 2, v); }
    void setUsedIndex(const Virtqueue& q, uint16_t v) { store16(q.deviceArea + 2, v); }

    void write(uint64_t address, std::span<const uint8_t> bytes) { std::memcpy(at(address), bytes.data(), bytes.size()); }
    std::vector<uint8_t> read(uint64_t address, size_t length) {
        return std::vector<uint8_t>(at(address), at(address) + length);
    }
    // Ring indexes are published and read as a driver does: with release and acquire ordering.
    uint16_t load16(uint64_t address) { return __atomic_load_n(reinterpret_cast<uint16_t*>(at(address)), __ATOMIC_ACQUIRE); }
    void store16(uint64_t address, uint16_t v) {
        __atomic_store_n(reinterpret_cast<uint16_t*>(at(address)), v, __ATOMIC_RELEASE);
    }

private:
    std::vector<uint8_t> m_ram;
};

}  // namespace korvane::testing
