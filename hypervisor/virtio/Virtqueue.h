#pragma once
// Split virtqueues: the per-queue record the transport keeps, the guest's descriptor layout, and one
// taken descriptor chain split into device-readable and device-writable guest buffers.
#include "hypervisor/device/GuestMemory.h"

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// The guest's 16-byte descriptor (little-endian on every host we run on).
struct Descriptor {
    uint64_t address = 0;
    uint32_t length = 0;
    uint16_t flags = 0;
    uint16_t next = 0;
};
static_assert(sizeof(Descriptor) == 16);

enum DescriptorFlag : uint16_t { DescriptorNext = 1, DescriptorWrite = 2, DescriptorIndirect = 4 };

struct Virtqueue {
    uint16_t maximumSize = 0;
    uint16_t size = 0;
    uint16_t vector = 0xFFFF;
    bool isEnabled = false;
    uint64_t descriptorArea = 0;
    uint64_t driverArea = 0;
    uint64_t deviceArea = 0;
    uint16_t lastAvailable = 0;

    // A queue as construction and reset make it.
    static Virtqueue fresh(uint16_t maximumSize) {
        Virtqueue queue;
        queue.maximumSize = maximumSize;
        queue.size = maximumSize;
        return queue;
    }
    bool operator==(const Virtqueue&) const = default;

    // The saved fields, in the transport's record.
    template <class Coder>
    void code(Coder& c) {
        c.field("maximumSize", maximumSize);
        c.field("size", size);
        c.field("vector", vector);
        c.field("isEnabled", isEnabled);
        c.field("descriptorArea", descriptorArea);
        c.field("driverArea", driverArea);
        c.field("deviceArea", deviceArea);
        c.field("lastAvailable", lastAvailable);
    }
};

struct GuestBuffer {
    uint64_t address = 0;
    uint32_t length = 0;
    bool operator==(const GuestBuffer&) const = default;
};

struct UsedElement {
    uint16_t head = 0;
    uint32_t length = 0;
};

struct VirtioChain {
    uint16_t head = 0;
    std::vector<GuestBuffer> readable;
    std::vector<GuestBuffer> writable;

    // The readable buffers' bytes in order; buffers outside RAM are skipped.
    std::vector<uint8_t> gather(const GuestMemory& memory) const;
    // Copies bytes into the writable buffers in order; stops at a buffer outside RAM. Returns the
    // number of bytes written.
    uint32_t scatter(std::span<const uint8_t> bytes, const GuestMemory& memory) const;
    // Sum of the writable buffers' lengths.
    uint64_t writableLength() const;
};

}  // namespace korvane
