#pragma once
// Guest device accesses from data aborts: the syndrome path, the syndrome-less path that decodes
// the instruction, and the lookup of the device by address (PCI BARs first, then the MMIO list in
// order, else an unassigned access that reads 0).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

class MMIODevice;
class VCPURegisters;

class DeviceBus {
public:
    // A PCI memory BAR that holds the address answers the access and returns true.
    using BARAccess = std::function<bool(uint64_t address, int width, uint64_t& value, bool isRead)>;
    // The instruction word at a guest PC, through the guest's own page tables; none when the PC
    // does not translate to RAM.
    using InstructionFetch = std::function<std::optional<uint32_t>(uint64_t pc)>;

    std::vector<MMIODevice*> devices;  // the first window that holds an address wins
    BARAccess pciBARs;
    bool trace = false;

    uint64_t accessDevice(uint64_t address, int width, uint64_t value, bool isRead, VCPURegisters& cpu);
    // Exception class 0x24. Throws EngineError for an access it cannot decode.
    void handleDataAbort(uint64_t syndrome, uint64_t address, VCPURegisters& cpu, const InstructionFetch& fetch);
    void handleMMIO(uint64_t address, VCPURegisters& cpu, const InstructionFetch& fetch);
};

// A device access without syndrome: the input picks an instruction word and register values;
// the devices are plain recorders.
void fuzzExitDecoder(std::span<const uint8_t> input);

}  // namespace korvane
