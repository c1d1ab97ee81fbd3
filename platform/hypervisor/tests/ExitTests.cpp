// Each exit kind with the exact syndrome, PC and addresses the engine decodes, and exceptions
// the guest takes at its own vectors.
#include "GuestMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace hypervisor::test {
namespace {

TEST(Exits, EachKindCarriesItsSyndromePCAndAddress) {
    GuestMachine machine;
    machine.load("exits");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    const uint64_t device = 0x09000000;
    const struct {
        const char* name;
        uint64_t syndrome;
        uint64_t pcOffset;      // where the exit leaves PC
        uint64_t address;       // physical address of a data abort
        bool stepOver;          // the owner moves PC on after handling it
    } expected[] = {
        {"str w2: write, 4 bytes, SRT 2", 0x93820047, 0x08, device, true},
        {"ldrsh x3: 2 bytes, sign-extended into X3", 0x93638007, 0x0c, device + 2, true},
        {"ldrb w4 after an ALU op in the same block", 0x93040007, 0x14, device + 8, true},
        {"ldr x5: 8 bytes", 0x93C58007, 0x18, device + 16, true},
        {"ldp: pair, no syndrome", 0x92000007, 0x1c, device + 32, true},
        {"str q0: SIMD, no syndrome", 0x92000047, 0x20, device + 48, true},
        {"ldr x8 pre-indexed: write-back, no syndrome", 0x92000007, 0x24, device + 8, true},
        {"stlr w9: release store", 0x93894047, 0x28, device, true},
        {"hvc #0x1234: PC after it", 0x5A001234, 0x30, 0, false},
        {"smc #0x55: PC at it", 0x5E000055, 0x30, 0, true},
        {"mrs x10, pmccntr_el0", 0x6230E55B, 0x34, 0, true},
        {"msr pmcr_el0, x11", 0x6230E578, 0x38, 0, true},
        {"wfi", 0x06000000, 0x3c, 0, true},
        {"hvc #0", 0x5A000000, 0x44, 0, false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(cpu.run(), ExitReason::exception);
        EXPECT_EQ(cpu.exit().exception.syndrome, e.syndrome) << std::hex << cpu.exit().exception.syndrome;
        EXPECT_EQ(cpu.pc(), ramBase + e.pcOffset);
        if (e.address) {
            EXPECT_EQ(cpu.exit().exception.physicalAddress, e.address);
        }
        if (e.stepOver) cpu.step();
    }
    EXPECT_EQ(cpu.reg(12), 1u) << "the instruction before a faulting one in its block ran exactly once";
}

TEST(Exits, GuestTakesSVCAndUndefinedAtItsVectorsFromEL1AndEL0) {
    GuestMachine machine;
    machine.load("vectors");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.ec(), 0x16u) << "the guest did not reach its final report";
    const uint64_t undefinedEL0 = cpu.reg(9), undefinedEL1 = cpu.reg(10);
    EXPECT_EQ(cpu.reg(19), 5u) << "handler entries";
    EXPECT_EQ(cpu.reg(23), 0x56000011u) << "ESR of SVC #0x11 at EL1";
    EXPECT_EQ(cpu.reg(24) % 4, 0u);
    EXPECT_EQ(cpu.reg(25), 0x02000000u) << "ESR of an undefined instruction at EL1";
    EXPECT_EQ(cpu.reg(26), undefinedEL1) << "ELR points at the undefined instruction";
    EXPECT_EQ(cpu.reg(27), 0x56000022u) << "ESR of SVC #0x22 from EL0";
    EXPECT_EQ(cpu.reg(28), 0x02000000u) << "ESR of an undefined instruction at EL0";
    EXPECT_EQ(cpu.reg(22) & 0xF, 0u) << "SPSR of the last entry says it came from EL0";
    EXPECT_EQ(cpu.reg(11), 0x4u) << "the handler ran at EL1";
    EXPECT_NE(undefinedEL0, 0u);
}

TEST(Exits, GuestTakesAlignmentFaultsAtItsVectorsFromEL1AndEL0) {
    GuestMachine machine;
    machine.load("aborts");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.ec(), 0x16u) << "the guest did not reach its final report";
    const uint64_t data = cpu.reg(1);
    EXPECT_EQ(cpu.reg(19), 3u) << "handler entries";
    EXPECT_EQ(cpu.reg(23) >> 26, 0x25u) << "data abort at the same level";
    EXPECT_EQ(cpu.reg(23) & 0x3F, 0x21u) << "alignment fault";
    EXPECT_EQ(cpu.reg(24), data) << "FAR";
    EXPECT_EQ(cpu.reg(25) >> 26, 0x24u) << "data abort from EL0";
    EXPECT_EQ(cpu.reg(25) & 0x3F, 0x21u);
    EXPECT_EQ(cpu.reg(26), data + 2);
}

TEST(Exits, WFEExitsWithItsFlagSet) {
    GuestMachine machine;
    const uint32_t code[] = {0xD503205F /* wfe */, 0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), code, sizeof code);
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    if (cpu.ec() == 0x01) {
        EXPECT_EQ(cpu.exit().exception.syndrome, 0x06000001u);
        EXPECT_EQ(cpu.pc(), ramBase);
        cpu.step();
        ASSERT_EQ(cpu.run(), ExitReason::exception);
    }
    EXPECT_EQ(cpu.ec(), 0x16u) << "WFE either exits as EC 0x01 or runs on";
}

TEST(Exits, VCPUCallsFromAnotherThreadAreRefused) {
    GuestMachine machine;
    TestVCPU cpu;
    Status status = Status::success;
    std::thread([&] {
        uint64_t value;
        status = vcpuGetReg(cpu.id(), Reg::pc, value);
    }).join();
    EXPECT_EQ(status, Status::denied);
}

TEST(Exits, MemoryMapChecksItsArguments) {
    GuestMachine machine;
    alignas(4096) static uint8_t page[4096];
    const struct { const char* name; void* host; uint64_t address; size_t size; Status status; } cases[] = {
        {"unaligned guest address", page, 0x1000800, 4096, Status::badArgument},
        {"unaligned size", page, 0x1000000, 100, Status::badArgument},
        {"overlaps RAM", page, ramBase + 0x1000, 4096, Status::badArgument},
        {"beyond the address space", page, uint64_t(1) << 40, 4096, Status::badArgument},
        {"fine", page, 0x1000000, 4096, Status::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vmMap(c.host, c.address, c.size, memoryRead), c.status);
    }
    EXPECT_EQ(vmUnmap(0x1000000, 4096), Status::success);
    EXPECT_EQ(vmUnmap(0x1000000, 4096), Status::badArgument) << "nothing mapped there any more";
}

TEST(Exits, WriteToReadOnlyMemoryIsADataAbortAndReadsDoNotExit) {
    GuestMachine machine;
    alignas(4096) static uint32_t firmware[1024];
    // ldr w3, [x1]; str w3, [x1, #4]; hvc #0
    firmware[0] = 0xB9400023;
    firmware[1] = 0xB9000423;
    firmware[2] = 0xD4000002;
    firmware[1000] = 0xCAFE;
    ASSERT_EQ(vmMap(firmware, 0x0, sizeof firmware, memoryRead | memoryExecute), Status::success);
    TestVCPU cpu;
    cpu.setPC(0);
    cpu.setReg(1, 4000);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x24u);
    EXPECT_EQ(cpu.pc(), 4u);
    EXPECT_EQ(cpu.exit().exception.physicalAddress, 4004u);
    EXPECT_EQ(cpu.exit().exception.syndrome & 0x1FFFFFF, 0x1830000u | 0x40 | 0x0F) << std::hex << cpu.exit().exception.syndrome;
    EXPECT_EQ(cpu.reg(3), 0xCAFEu);
    EXPECT_EQ(vmUnmap(0, sizeof firmware), Status::success);
}


// A loop whose blocks the core chains together: every exit must still name the load itself.
TEST(Exits, DeviceReadsInALoopReportTheFaultingInstructionEachTime) {
    GuestMachine machine;
    machine.load("devices");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    cpu.setReg(1, 0x09000000);
    cpu.setReg(2, 1000);
    int reads = 0;
    for (;;) {
        ASSERT_EQ(cpu.run(), ExitReason::exception);
        if (cpu.ec() != 0x24) break;
        ASSERT_EQ(cpu.pc(), ramBase) << "read " << reads;
        ASSERT_EQ(cpu.exit().exception.syndrome, 0x93830007u) << "read " << reads;
        cpu.setReg(3, reads);
        cpu.step();
        ++reads;
    }
    EXPECT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(reads, 1000);
    EXPECT_EQ(cpu.reg(2), 0u);
}


// Firmware register helpers put a barrier (and other system instructions) before the access.
TEST(Exits, AccessAfterABarrierInTheSameBlockKeepsItsSyndrome) {
    GuestMachine machine;
    const uint32_t code[] = {0xD5033EBF /* dmb st */, 0xD53BE042 /* mrs x2, cntvct_el0 */, 0xB9000001 /* str w1, [x0] */,
                             0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), code, sizeof code);
    TestVCPU cpu;
    cpu.setPC(ramBase);
    cpu.setReg(0, 0x09000030);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.exit().exception.syndrome, 0x93810047u) << std::hex << cpu.exit().exception.syndrome;
    EXPECT_EQ(cpu.pc(), ramBase + 8);
    EXPECT_NE(cpu.reg(2), 0u) << "the counter read before it ran";
}


// A driver loads a register's address from memory into the register that held the pointer, then
// reads the register through it: the load before the access also seems to name the device's
// address, but its size is not the access's.
TEST(Exits, ADeviceReadThroughAnAddressJustLoadedNamesTheRead) {
    GuestMachine machine;
    const uint32_t code[] = {0xF9400000 /* ldr x0, [x0] */, 0xB9400000 /* ldr w0, [x0] */, 0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), code, sizeof code);
    const uint64_t device = 0x09000030;
    std::memcpy(machine.ram() + 0x100, &device, sizeof device);
    TestVCPU cpu;
    cpu.setPC(ramBase);
    cpu.setReg(0, ramBase + 0x100);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.exit().exception.syndrome, 0x93800007u) << std::hex << cpu.exit().exception.syndrome;
    EXPECT_EQ(cpu.pc(), ramBase + 4);
    EXPECT_EQ(cpu.reg(0), device);
}


TEST(Exits, TrappedHardwareBreakpointExitsAtItsAddress) {
    GuestMachine machine;
    const uint32_t code[] = {0xD2800020 /* mov x0, #1 */, 0xD2800040 /* mov x0, #2 */, 0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), code, sizeof code);
    TestVCPU cpu;
    const uint64_t target = ramBase + 4;
    ASSERT_EQ(vcpuSetTrapDebugExceptions(cpu.id(), true), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::DBGBVR0_EL1, target), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::DBGBCR0_EL1, 0x1E7), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::MDSCR_EL1, 1u << 15), Status::success);
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x30u) << std::hex << cpu.exit().exception.syndrome;
    EXPECT_EQ(cpu.pc(), target);
    EXPECT_EQ(cpu.reg(0), 1u);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::DBGBCR0_EL1, 0), Status::success);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(cpu.reg(0), 2u);
}


// What a saved vCPU carries: every EL0/EL1 register the engine saves reads, and writing back what
// was read keeps it.
TEST(Registers, SavedSystemRegistersReadAndWriteBack) {
    GuestMachine machine;
    TestVCPU cpu;
    std::vector<SystemRegister> saved = {
        SystemRegister::AFSR0_EL1, SystemRegister::AFSR1_EL1, SystemRegister::AMAIR_EL1,
        SystemRegister::APDAKEYHI_EL1, SystemRegister::APDAKEYLO_EL1, SystemRegister::APDBKEYHI_EL1,
        SystemRegister::APDBKEYLO_EL1, SystemRegister::APGAKEYHI_EL1, SystemRegister::APGAKEYLO_EL1,
        SystemRegister::APIAKEYHI_EL1, SystemRegister::APIAKEYLO_EL1, SystemRegister::APIBKEYHI_EL1,
        SystemRegister::APIBKEYLO_EL1, SystemRegister::CNTKCTL_EL1, SystemRegister::CNTV_CTL_EL0,
        SystemRegister::CNTV_CVAL_EL0, SystemRegister::CONTEXTIDR_EL1, SystemRegister::CPACR_EL1,
        SystemRegister::CSSELR_EL1, SystemRegister::ELR_EL1, SystemRegister::ESR_EL1, SystemRegister::FAR_EL1,
        SystemRegister::MAIR_EL1, SystemRegister::MDCCINT_EL1, SystemRegister::MDSCR_EL1, SystemRegister::PAR_EL1,
        SystemRegister::SCTLR_EL1, SystemRegister::SPSR_EL1, SystemRegister::SP_EL0, SystemRegister::SP_EL1,
        SystemRegister::TCR_EL1, SystemRegister::TPIDRRO_EL0, SystemRegister::TPIDR_EL0, SystemRegister::TPIDR_EL1,
        SystemRegister::TTBR0_EL1, SystemRegister::TTBR1_EL1, SystemRegister::VBAR_EL1,
    };
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned op2 = 4; op2 <= 7; ++op2)  // DBGBVRn, DBGBCRn, DBGWVRn, DBGWCRn
            saved.push_back(static_cast<SystemRegister>(systemRegisterEncoding(2, 0, 0, n, op2)));
    ASSERT_EQ(saved.size(), 101u);
    for (SystemRegister reg : saved) {
        SCOPED_TRACE(static_cast<int>(reg));
        uint64_t value = 0, again = ~uint64_t(0);
        // The CPU has fewer than 16 breakpoints and watchpoints; the missing ones are refused.
        bool debug = (static_cast<uint16_t>(reg) >> 14) == 2 && reg != SystemRegister::MDSCR_EL1 &&
                     reg != SystemRegister::MDCCINT_EL1;
        unsigned n = (static_cast<uint16_t>(reg) >> 3) & 15;
        Status read = vcpuGetSysReg(cpu.id(), reg, value);
        if (debug && n >= 4 && read == Status::unsupported) continue;
        ASSERT_EQ(read, Status::success);
        ASSERT_EQ(vcpuSetSysReg(cpu.id(), reg, value), Status::success);
        ASSERT_EQ(vcpuGetSysReg(cpu.id(), reg, again), Status::success);
        EXPECT_EQ(again, value);
    }
    const struct { SystemRegister reg; uint64_t value; } written[] = {
        {SystemRegister::VBAR_EL1, 0x40001000}, {SystemRegister::TPIDR_EL1, 0x1234}, {SystemRegister::SP_EL1, 0x40008000},
        {SystemRegister::CNTV_CVAL_EL0, 0xABCDEF}, {SystemRegister::MPIDR_EL1, 0x80000101},
    };
    uint64_t value = 0;
    EXPECT_EQ(vcpuGetSysReg(cpu.id(), static_cast<SystemRegister>(0x8010 ^ 0x4000), value), Status::unsupported)
        << "an identifier from a damaged file is refused, not handed to the core";
    EXPECT_EQ(vcpuSetSysReg(cpu.id(), static_cast<SystemRegister>(0xFFFF), 1), Status::unsupported);
    for (const auto& w : written) {
        SCOPED_TRACE(static_cast<int>(w.reg));
        uint64_t value = 0;
        ASSERT_EQ(vcpuSetSysReg(cpu.id(), w.reg, w.value), Status::success);
        ASSERT_EQ(vcpuGetSysReg(cpu.id(), w.reg, value), Status::success);
        EXPECT_EQ(value, w.value);
    }
}


// With the guest's MMU on and a device mapped at a virtual address other than its physical one,
// the exit names both addresses and the instruction is found through the guest's tables.
TEST(Exits, DeviceAccessThroughGuestPageTablesReportsThePhysicalAddress) {
    GuestMachine machine;
    const uint64_t tables = ramBase + 0x10000, code = ramBase + 0x20000;
    // Level 1 table (39-bit VAs): RAM identity-mapped as normal memory, and the first gigabyte
    // (the devices) again at 4 GiB as device memory.
    uint64_t level1[512] = {};
    level1[1] = 0x40000000 | (1u << 10) | (0u << 2) | 0x1;  // block, AF, MAIR index 0
    level1[4] = 0x00000000 | (1u << 10) | (1u << 2) | 0x1;  // block, AF, MAIR index 1
    std::memcpy(machine.ram() + (tables - ramBase), level1, sizeof level1);
    const uint32_t program[] = {0xB9400023 /* ldr w3, [x1] */, 0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram() + (code - ramBase), program, sizeof program);
    TestVCPU cpu;
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::MAIR_EL1, 0x00FF), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::TCR_EL1, 25 | (uint64_t(1) << 23) | (uint64_t(2) << 32)), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::TTBR0_EL1, tables), Status::success);
    uint64_t sctlr = 0;
    ASSERT_EQ(vcpuGetSysReg(cpu.id(), SystemRegister::SCTLR_EL1, sctlr), Status::success);
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::SCTLR_EL1, sctlr | 1), Status::success);
    cpu.setPC(code);
    cpu.setReg(1, 0x109000010);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x24u) << std::hex << cpu.exit().exception.syndrome;
    EXPECT_EQ(cpu.exit().exception.syndrome & (1u << 24), 1u << 24) << "syndrome valid";
    EXPECT_EQ(cpu.exit().exception.physicalAddress, 0x09000010u);
    EXPECT_EQ(cpu.exit().exception.virtualAddress, 0x109000010u);
    EXPECT_EQ(cpu.pc(), code);
}


// The owner may start a vCPU at EL0 (a restored CPSR): the guest then really runs at EL0 and its
// SVC enters the lower-level vector.
TEST(Registers, WritingCPSRChangesTheExceptionLevel) {
    GuestMachine machine;
    const uint64_t vectors = ramBase + 0x800;
    const uint32_t current[] = {0xD2804005 /* mov x5, #0x200 */, 0xD4000002 /* hvc #0 */};
    const uint32_t lower[] = {0xD2808005 /* mov x5, #0x400 */, 0xD4000002 /* hvc #0 */};
    const uint32_t svc = 0xD4000001;  // svc #0
    std::memcpy(machine.ram() + 0x800 + 0x200, current, sizeof current);
    std::memcpy(machine.ram() + 0x800 + 0x400, lower, sizeof lower);
    std::memcpy(machine.ram(), &svc, 4);
    TestVCPU cpu;
    ASSERT_EQ(vcpuSetSysReg(cpu.id(), SystemRegister::VBAR_EL1, vectors), Status::success);
    ASSERT_EQ(vcpuSetReg(cpu.id(), Reg::cpsr, 0x3C0), Status::success);  // EL0t, interrupts masked
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(cpu.reg(5), 0x400u) << "the SVC came from EL0";
    uint64_t spsr = 0;
    EXPECT_EQ(vcpuGetSysReg(cpu.id(), SystemRegister::SPSR_EL1, spsr), Status::success);
    EXPECT_EQ(spsr & 0xF, 0u);
}

}  // namespace
}  // namespace hypervisor::test
