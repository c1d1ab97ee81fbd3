#include "hypervisor/engine/GuestCPU.h"

namespace korvane {

GuestCPU::~GuestCPU() = default;

GuestVirtualMemory GuestCPU::virtualMemory() {
    using hypervisor::SystemRegister;
    TranslationRegisters registers{sysReg(SystemRegister::TCR_EL1).value_or(0), sysReg(SystemRegister::TTBR0_EL1).value_or(0),
                                   sysReg(SystemRegister::TTBR1_EL1).value_or(0)};
    return GuestVirtualMemory(ram(), registers);
}

}  // namespace korvane
