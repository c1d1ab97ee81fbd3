#pragma once
// A guest driver's side of a virtio device for engine tests: it negotiates the device's features,
// sets up queues in the machine's RAM and offers buffers and request/response chains.
#include "hypervisor/engine/Machine.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "hypervisor/virtio/Virtqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <thread>
#include <vector>

namespace korvane::testing {

// A guest driver's side of a virtio device on BAR 4, with its rings in the machine's RAM.
class RingDriver {
public:
    RingDriver(Machine& machine, VirtioPCIDevice& device) : m_machine(machine), m_device(device) {}

    void write(uint64_t offset, int width, uint64_t value) { m_device.writeBAR(4, offset, width, value); }
    uint64_t read(uint64_t offset, int width) { return m_device.readBAR(4, offset, width); }
    // Negotiates what is offered and sets up the given queues.
    void start(std::initializer_list<uint16_t> queues) {
        write(0x14, 1, 0);
        write(0x14, 1, 1 | 2);
        for (uint32_t half : {0u, 1u}) {
            write(0x00, 4, half);
            uint64_t offered = read(0x04, 4);
            write(0x08, 4, half);
            write(0x0C, 4, offered);
        }
        write(0x14, 1, 1 | 2 | 8);
        for (uint16_t index : queues) {
            write(0x16, 2, index);
            Ring ring;
            ring.size = std::min<uint16_t>(uint16_t(read(0x18, 2)), 16);
            ring.descriptors = area + 0x10000 * uint64_t(index);
            ring.driver = ring.descriptors + 16 * uint64_t(ring.size);
            ring.device = (ring.driver + 6 + 2 * uint64_t(ring.size) + 3) & ~uint64_t(3);
            write(0x18, 2, ring.size);
            write(0x20, 8, ring.descriptors);
            write(0x28, 8, ring.driver);
            write(0x30, 8, ring.device);
            write(0x1C, 2, 1);
            m_rings[index] = ring;
        }
        write(0x14, 1, 1 | 2 | 4 | 8);
    }
    // One buffer on a queue: bytes to the device, or `length` writable bytes when `bytes` is empty.
    void offer(uint16_t index, const std::vector<uint8_t>& bytes, uint32_t length = 0) {
        if (bytes.empty()) offerChain(index, {}, length);
        else offerChain(index, bytes, 0);
    }
    // A request the device reads, followed (when `responseLength` is not 0) by a buffer it writes,
    // chained in one available entry; the response's guest address is returned.
    uint64_t offerChain(uint16_t index, const std::vector<uint8_t>& request, uint32_t responseLength) {
        Ring& ring = m_rings.at(index);
        std::vector<std::pair<Descriptor, uint16_t>> parts;  // descriptor and its slot
        uint64_t response = 0;
        auto add = [&](uint64_t address, uint32_t length, uint16_t flags) {
            uint16_t slot = uint16_t(ring.nextDescriptor++ % ring.size);
            parts.push_back({Descriptor{address, length, flags, 0}, slot});
        };
        if (!request.empty()) {
            uint64_t buffer = nextBuffer(request.size());
            EXPECT_TRUE(m_machine.withGuestMemory(buffer, int64_t(request.size()), [&](std::span<uint8_t> b) {
                std::copy(request.begin(), request.end(), b.begin());
            }));
            add(buffer, uint32_t(request.size()), 0);
        }
        if (responseLength) {
            response = nextBuffer(responseLength);
            add(response, responseLength, DescriptorWrite);
        }
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            parts[i].first.flags |= DescriptorNext;
            parts[i].first.next = parts[i + 1].second;
        }
        for (const auto& [descriptor, slot] : parts) store(ring.descriptors + 16 * uint64_t(slot), &descriptor, 16);
        uint16_t head = parts.front().second;
        store(ring.driver + 4 + 2 * uint64_t(ring.next % ring.size), &head, 2);
        uint16_t published = ++ring.next;
        store(ring.driver + 2, &published, 2);
        write(0x3000 + 4 * uint64_t(index), 2, index);
        return response;
    }
    std::vector<uint8_t> readGuest(uint64_t address, size_t length) {
        std::vector<uint8_t> bytes(length);
        EXPECT_TRUE(m_machine.withGuestMemory(address, int64_t(length), [&](std::span<uint8_t> b) {
            std::copy(b.begin(), b.begin() + ptrdiff_t(length), bytes.begin());
        }));
        return bytes;
    }
    void writeGuest(uint64_t address, const std::vector<uint8_t>& bytes) {
        EXPECT_TRUE(m_machine.withGuestMemory(address, int64_t(bytes.size()), [&](std::span<uint8_t> b) {
            std::copy(bytes.begin(), bytes.end(), b.begin());
        }));
    }
    uint16_t usedIndex(uint16_t index) {
        uint16_t value = 0;
        m_machine.withGuestMemory(m_rings.at(index).device + 2, 2, [&](std::span<uint8_t> b) {
            value = __atomic_load_n(reinterpret_cast<uint16_t*>(b.data()), __ATOMIC_ACQUIRE);
        });
        return value;
    }
    // Waits up to two seconds for the device to have used `count` buffers of a queue.
    bool waitForUsed(uint16_t index, uint16_t count) {
        for (int i = 0; i < 200 && usedIndex(index) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return usedIndex(index) >= count;
    }

    static constexpr uint64_t area = 0x42000000;  // far from what the counting guest uses

private:
    struct Ring {
        uint16_t size = 0, next = 0, nextDescriptor = 0;
        uint64_t descriptors = 0, driver = 0, device = 0;
    };
    // Buffers follow each other in 4 KiB steps, page-aligned, from 1 MiB into the area.
    uint64_t nextBuffer(size_t length) {
        uint64_t buffer = area + 0x100000 + m_used;
        m_used += (uint64_t(length) + 0xFFF) & ~uint64_t(0xFFF);
        return buffer;
    }
    void store(uint64_t address, const void* bytes, size_t length) {
        EXPECT_TRUE(m_machine.withGuestMemory(address, int64_t(length), [&](std::span<uint8_t> b) {
            std::memcpy(b.data(), bytes, length);
            __atomic_thread_fence(__ATOMIC_RELEASE);
        }));
    }

    Machine& m_machine;
    VirtioPCIDevice& m_device;
    std::map<uint16_t, Ring> m_rings;
    uint64_t m_used = 0;
};

}  // namespace korvane::testing
