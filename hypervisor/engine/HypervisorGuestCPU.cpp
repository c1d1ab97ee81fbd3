#include "hypervisor/engine/HypervisorGuestCPU.h"

namespace korvane {

std::optional<uint64_t> HypervisorGuestCPU::reg(hypervisor::Reg r) {
    uint64_t value = 0;
    if (!hypervisor::ok(hypervisor::vcpuGetReg(m_vcpu, r, value))) return std::nullopt;
    return value;
}

bool HypervisorGuestCPU::setReg(hypervisor::Reg r, uint64_t value) { return hypervisor::ok(hypervisor::vcpuSetReg(m_vcpu, r, value)); }

std::optional<uint64_t> HypervisorGuestCPU::sysReg(hypervisor::SystemRegister r) {
    uint64_t value = 0;
    if (!hypervisor::ok(hypervisor::vcpuGetSysReg(m_vcpu, r, value))) return std::nullopt;
    return value;
}

bool HypervisorGuestCPU::setSysReg(hypervisor::SystemRegister r, uint64_t value) {
    return hypervisor::ok(hypervisor::vcpuSetSysReg(m_vcpu, r, value));
}

}  // namespace korvane
