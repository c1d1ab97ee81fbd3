#pragma once
// A guest driver's side of the virtio PCI transport, on BAR 4 of a device: feature negotiation and
// queue setup as a driver performs them, over rings in FakeGuest memory.
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "hypervisor/virtio/tests/FakeGuest.h"

namespace korvane::testing {

class VirtioDriver {
public:
    VirtioDriver(VirtioPCIDevice& device, FakeGuest& guest) : m_device(device), m_guest(guest) {}

    uint64_t read(uint64_t offset, int width) { return m_device.readBAR(4, offset, width); }
    void write(uint64_t offset, int width, uint64_t value) { m_device.writeBAR(4, offset, width, value); }

    uint64_t offeredFeatures() {
        write(0x00, 4, 0);
        uint64_t low = read(0x04, 4);
        write(0x00, 4, 1);
        return low | (read(0x04, 4) << 32);
    }
    void acceptFeatures(uint64_t features) {
        write(0x08, 4, 0);
        write(0x0C, 4, uint32_t(features));
        write(0x08, 4, 1);
        write(0x0C, 4, uint32_t(features >> 32));
    }
    // Negotiates everything offered, sets up every queue (slot = index) and sets DRIVER_OK.
    std::vector<Virtqueue> start(uint16_t sizeLimit = 64) {
        write(0x14, 1, 0);
        write(0x14, 1, 1 | 2);
        acceptFeatures(offeredFeatures());
        write(0x14, 1, 1 | 2 | 8);
        std::vector<Virtqueue> queues;
        for (size_t i = 0; i < m_device.queueCount(); ++i) queues.push_back(setUpQueue(uint16_t(i), sizeLimit));
        write(0x14, 1, 1 | 2 | 4 | 8);
        return queues;
    }
    Virtqueue setUpQueue(uint16_t index, uint16_t sizeLimit) {
        write(0x16, 2, index);
        uint16_t size = std::min<uint16_t>(uint16_t(read(0x18, 2)), sizeLimit);
        write(0x18, 2, size);
        Virtqueue q = m_guest.makeQueue(size, index);
        write(0x20, 8, q.descriptorArea);
        write(0x28, 4, uint32_t(q.driverArea));
        write(0x2C, 4, uint32_t(q.driverArea >> 32));
        write(0x30, 8, q.deviceArea);
        write(0x1C, 2, 1);
        return q;
    }
    void notify(uint16_t index) { write(0x3000 + 4 * uint64_t(index), 2, index); }

private:
    VirtioPCIDevice& m_device;
    FakeGuest& m_guest;
};

}  // namespace korvane::testing
