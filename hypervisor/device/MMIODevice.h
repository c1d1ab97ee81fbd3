#pragma once
// The interface of every memory-mapped device on a machine's bus. read and write run on the vCPU
// thread that faulted, with the machine's device lock held; neither can fail: unknown registers read
// 0 and writes to them vanish.
#include <cstdint>

namespace korvane {

class MMIODevice {
public:
    virtual ~MMIODevice() = default;
    // Guest-physical address of the window; constant while the device is on the bus.
    virtual uint64_t base() const = 0;
    // Length of the window in bytes; base + size never overflows.
    virtual uint64_t size() const = 0;
    // A guest read of width bytes (1, 2, 4 or 8) at offset from base. The value goes to the guest
    // unmasked, so a device may answer a narrow read with a whole register.
    virtual uint64_t read(uint64_t offset, int width) = 0;
    // A guest write; value holds only the low width × 8 bits.
    virtual void write(uint64_t offset, int width, uint64_t value) = 0;

    bool contains(uint64_t address) const { return address >= base() && address - base() < size(); }
};

}  // namespace korvane
