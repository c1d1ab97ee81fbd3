#pragma once
// A vCPU's view over the hypervisor layer, on the vCPU's own thread.
#include "hypervisor/engine/GuestCPU.h"

namespace korvane {

class HypervisorGuestCPU final : public GuestCPU {
public:
    HypervisorGuestCPU(uint64_t vcpu, GuestMemory ram) : m_vcpu(vcpu), m_ram(ram) {}
    uint64_t handle() const override { return m_vcpu; }
    std::optional<uint64_t> reg(hypervisor::Reg r) override;
    bool setReg(hypervisor::Reg r, uint64_t value) override;
    std::optional<uint64_t> sysReg(hypervisor::SystemRegister r) override;
    bool setSysReg(hypervisor::SystemRegister r, uint64_t value) override;
    GuestMemory ram() const override { return m_ram; }

private:
    uint64_t m_vcpu;
    GuestMemory m_ram;
};

}  // namespace korvane
