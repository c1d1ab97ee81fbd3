#pragma once
// What diagnostics and guest adjustments need of one vCPU, on that vCPU's own thread, between two
// runs: its registers, its system registers and guest RAM. The machine implements it over the
// hypervisor layer; tests use a plain register file over a vector of RAM.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/engine/GuestVirtualMemory.h"
#include "platform/hypervisor/Hypervisor.h"

#include <cstdint>
#include <optional>

namespace korvane {

class GuestCPU {
public:
    virtual ~GuestCPU();
    virtual uint64_t handle() const = 0;
    // Absent when the hypervisor refuses the read.
    virtual std::optional<uint64_t> reg(hypervisor::Reg r) = 0;
    virtual bool setReg(hypervisor::Reg r, uint64_t value) = 0;
    virtual std::optional<uint64_t> sysReg(hypervisor::SystemRegister r) = 0;
    virtual bool setSysReg(hypervisor::SystemRegister r, uint64_t value) = 0;
    virtual GuestMemory ram() const = 0;

    std::optional<uint64_t> x(unsigned n) { return reg(hypervisor::xRegister(n)); }
    // The CPU's current translation; a register that can't be read counts as 0.
    GuestVirtualMemory virtualMemory();
};

}  // namespace korvane
