#pragma once
// A plain register file standing in for a vCPU in exit-handler tests.
#include "hypervisor/engine/VCPURegisters.h"

#include <array>

namespace korvane {

class FakeCPU final : public VCPURegisters {
public:
    uint64_t x(unsigned n) override { return regs.at(n); }
    void setX(unsigned n, uint64_t value) override { regs.at(n) = value; }
    std::array<uint8_t, 16> q(unsigned n) override { return simd.at(n); }
    void setQ(unsigned n, const std::array<uint8_t, 16>& value) override { simd.at(n) = value; }
    uint64_t pc() override { return programCounter; }
    uint64_t cpsr() override { return mode; }
    uint64_t sp(bool el1) override { return el1 ? sp1 : sp0; }
    void setSP(bool el1, uint64_t value) override { (el1 ? sp1 : sp0) = value; }

    std::array<uint64_t, 31> regs{};
    std::array<std::array<uint8_t, 16>, 32> simd{};
    uint64_t programCounter = 0x40001000;
    uint64_t mode = 0b0101;  // EL1h
    uint64_t sp0 = 0x1000, sp1 = 0x2000;
};

}  // namespace korvane
