#pragma once
// What exit handlers need of the faulting vCPU: its registers, on its own thread. The machine
// implements it over the hypervisor layer; tests use a plain register file. Every operation
// throws EngineError when the hypervisor refuses it.
#include <array>
#include <cstdint>

namespace korvane {

class VCPURegisters {
public:
    virtual ~VCPURegisters();
    virtual uint64_t x(unsigned n) = 0;  // X0..X30
    virtual void setX(unsigned n, uint64_t value) = 0;
    virtual std::array<uint8_t, 16> q(unsigned n) = 0;
    virtual void setQ(unsigned n, const std::array<uint8_t, 16>& value) = 0;
    virtual uint64_t pc() = 0;
    virtual uint64_t cpsr() = 0;
    // The stack pointer of EL1 (SP_EL1) or EL0 (SP_EL0).
    virtual uint64_t sp(bool el1) = 0;
    virtual void setSP(bool el1, uint64_t value) = 0;
};

}  // namespace korvane
