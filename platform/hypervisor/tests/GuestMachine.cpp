#include "GuestMachine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hypervisor::test {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

GuestMachine::GuestMachine(uint64_t ramSize, bool withGIC) : m_ramSize(ramSize) {
    if (!ok(vmCreate())) throw std::runtime_error("vmCreate failed");
    void* ram = mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ram == MAP_FAILED) throw std::runtime_error("mmap failed");
    m_ram = static_cast<uint8_t*>(ram);
    if (withGIC) {
        GICConfiguration configuration;
        if (!ok(configuration.setDistributorBase(distributorBase)) || !ok(configuration.setRedistributorBase(redistributorBase)) ||
            !ok(configuration.setMSIRegionBase(msiBase)) || !ok(configuration.setMSIInterruptRange(80, 64)) ||
            !ok(gicCreate(configuration)))
            throw std::runtime_error("GIC creation failed");
    }
    if (!ok(vmMap(m_ram, ramBase, ramSize, memoryRead | memoryWrite | memoryExecute))) throw std::runtime_error("map RAM failed");
}

GuestMachine::~GuestMachine() {
    EXPECT_EQ(vmUnmap(ramBase, m_ramSize), Status::success);
    EXPECT_EQ(vmDestroy(), Status::success);
    munmap(m_ram, m_ramSize);
}

size_t GuestMachine::load(const std::string& name, uint64_t at) {
    std::string image = readFile(std::string(HV_GUEST_DIR) + "/" + name + ".bin");
    if (at < ramBase || at - ramBase + image.size() > m_ramSize) throw std::runtime_error("guest does not fit");
    std::memcpy(m_ram + (at - ramBase), image.data(), image.size());
    return image.size();
}

TestVCPU::TestVCPU() {
    if (!ok(vcpuCreate(m_vcpu, m_exit))) throw std::runtime_error("vcpuCreate failed");
}

TestVCPU::~TestVCPU() { EXPECT_EQ(vcpuDestroy(m_vcpu), Status::success); }

uint64_t TestVCPU::reg(unsigned n) const {
    uint64_t value = 0;
    EXPECT_EQ(vcpuGetReg(m_vcpu, static_cast<Reg>(n), value), Status::success);
    return value;
}

void TestVCPU::setReg(unsigned n, uint64_t value) { EXPECT_EQ(vcpuSetReg(m_vcpu, static_cast<Reg>(n), value), Status::success); }

ExitReason TestVCPU::run() {
    Status status = vcpuRun(m_vcpu);
    EXPECT_EQ(status, Status::success);
    return m_exit->reason;
}

}  // namespace hypervisor::test
