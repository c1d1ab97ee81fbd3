#pragma once
// Every function on the PCI bus: its configuration space and the guest's accesses to its BARs.
#include <cstdint>

namespace korvane {

class PCIConfiguration;

class PCIFunction {
public:
    virtual ~PCIFunction();
    // The function's configuration; the PCI host reads and writes the same instance.
    virtual PCIConfiguration& configuration() = 0;
    // A guest read of width bytes (1, 2, 4 or 8) at offset inside BAR number bar.
    virtual uint64_t readBAR(int bar, uint64_t offset, int width) = 0;
    // A guest write of the low width bytes of value.
    virtual void writeBAR(int bar, uint64_t offset, int width, uint64_t value) = 0;
};

}  // namespace korvane
