// What the guest's CPU looks like from inside: the features it is shown, what happens when it
// uses one it was not shown, and code it writes and then runs.
#include "GuestMachine.h"

#include <gtest/gtest.h>

namespace hypervisor::test {
namespace {

uint64_t field(uint64_t value, unsigned shift) { return (value >> shift) & 0xF; }

TEST(GuestCPU, FeaturesTheLayerCannotRunAreHidden) {
    GuestMachine machine;
    machine.load("features");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.ec(), 0x16u);
    const struct {
        const char* name;
        unsigned reg, shift;
    } hidden[] = {
        {"SVE", 0, 32}, {"MTE", 1, 8}, {"SME", 1, 24}, {"APA", 4, 4}, {"API", 4, 8},
        {"GPA", 4, 24}, {"GPI", 4, 28}, {"GPA3", 5, 8}, {"APA3", 5, 12},
    };
    for (const auto& h : hidden) EXPECT_EQ(field(cpu.reg(h.reg), h.shift), 0u) << h.name;
    EXPECT_EQ(cpu.reg(2), 0u) << "ID_AA64ZFR0";
    EXPECT_EQ(cpu.reg(3), 0u) << "ID_AA64SMFR0";
    EXPECT_NE(field(cpu.reg(0), 0), 0u) << "EL0 is still there";
    EXPECT_NE(field(cpu.reg(1), 0), 0u) << "BTI needs no trap and stays";

    // The owner sees what the guest sees.
    uint64_t value = 0;
    ASSERT_EQ(vcpuGetSysReg(cpu.id(), SystemRegister::ID_AA64PFR0_EL1, value), Status::success);
    EXPECT_EQ(value, cpu.reg(0));
}

TEST(GuestCPU, AnExceptionToAMissingLevelStopsTheVCPUWithItsSyndromeAndPC) {
    GuestMachine machine;
    size_t size = machine.load("features");
    ASSERT_GT(size, 0u);
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.run(), ExitReason::missingExceptionLevel);
    const ExitException& e = cpu.exit().exception;
    EXPECT_EQ(e.exceptionLevel, 3u) << "SVE with CPTR_EL3.EZ clear traps to EL3";
    EXPECT_EQ(e.syndrome >> 26, 0x19u) << std::hex << e.syndrome;
    EXPECT_EQ(e.virtualAddress, ramBase + 0x2c) << "ELR is the SVE instruction (the guest's 12th word)";
}

TEST(GuestCPU, CodeWrittenAsDataRunsFreshAfterICIVAUOnANonExecutableAlias) {
    GuestMachine machine;
    machine.load("selfmodify");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.ec(), 0x16u);
    ASSERT_EQ(cpu.exit().exception.syndrome & 0xFFFF, 0u)
        << "the guest took an exception: ESR 0x" << std::hex << cpu.reg(0) << " at 0x" << cpu.reg(1);
    EXPECT_EQ(cpu.reg(19), 1u) << "first copy";
    EXPECT_EQ(cpu.reg(20), 2u) << "rewritten through another alias";
}

}  // namespace
}  // namespace hypervisor::test
