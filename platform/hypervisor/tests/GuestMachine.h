#pragma once
// A small machine for the tests: the VM, guest RAM at 0x40000000 (one MAP_NORESERVE mapping),
// the GIC at the engine's addresses, and vCPUs created on the calling thread.
#include "platform/hypervisor/GIC.h"
#include "platform/hypervisor/Hypervisor.h"

#include <cstdint>
#include <string>

namespace hypervisor::test {

inline constexpr uint64_t ramBase = 0x40000000;
inline constexpr uint64_t distributorBase = 0x08000000;
inline constexpr uint64_t msiBase = 0x08020000;
inline constexpr uint64_t redistributorBase = 0x080A0000;

class GuestMachine {
public:
    explicit GuestMachine(uint64_t ramSize = 16 << 20, bool withGIC = true);
    ~GuestMachine();
    GuestMachine(const GuestMachine&) = delete;
    GuestMachine& operator=(const GuestMachine&) = delete;

    // Copies a test guest (tests/guests/<name>.S) to guest address `at`; returns its size.
    size_t load(const std::string& name, uint64_t at = ramBase);
    uint8_t* ram() const { return m_ram; }
    uint64_t ramSize() const { return m_ramSize; }

private:
    uint8_t* m_ram = nullptr;
    uint64_t m_ramSize;
};

// A vCPU of the machine, owned by the thread that constructs it.
class TestVCPU {
public:
    TestVCPU();
    ~TestVCPU();
    VCPU id() const { return m_vcpu; }
    const VCPUExit& exit() const { return *m_exit; }
    uint64_t reg(unsigned n) const;  // X0..X30, 31 = PC
    void setReg(unsigned n, uint64_t value);
    uint64_t pc() const { return reg(31); }
    void setPC(uint64_t value) { setReg(31, value); }
    void step() { setPC(pc() + 4); }
    // Runs once; fails the test on a non-success status.
    ExitReason run();
    uint32_t ec() const { return uint32_t(m_exit->exception.syndrome >> 26) & 0x3F; }

private:
    VCPU m_vcpu = 0;
    VCPUExit* m_exit = nullptr;
};

std::string readFile(const std::string& path);

}  // namespace hypervisor::test
