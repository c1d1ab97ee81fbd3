// Several vCPUs on their own threads sharing guest RAM, and making vCPUs exit from outside.
#include "GuestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace hypervisor::test {
namespace {

using namespace std::chrono_literals;

TEST(MultipleVCPUs, ExclusivesAndAtomicsOnASharedCounterLoseNothing) {
    GuestMachine machine;
    machine.load("counter");
    const uint64_t counters = ramBase + 0x10000;
    const uint64_t iterations = 100000;
    const int cpus = 3;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < cpus; ++i) {
        threads.emplace_back([&] {
            TestVCPU cpu;
            cpu.setPC(ramBase);
            cpu.setReg(0, counters);
            cpu.setReg(1, iterations);
            for (;;) {
                ExitReason reason = cpu.run();
                if (reason == ExitReason::exception && cpu.ec() == 0x16) break;
                if (reason != ExitReason::canceled) {
                    ++failures;
                    break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    uint64_t values[2];
    std::memcpy(values, machine.ram() + (counters - ramBase), sizeof values);
    EXPECT_EQ(values[0], cpus * iterations) << "exclusive load/store";
    EXPECT_EQ(values[1], cpus * iterations) << "LDADD";
}

TEST(MultipleVCPUs, ATightLoopIsMadeToExitFromAnotherThread) {
    GuestMachine machine;
    machine.load("spin");
    std::atomic<VCPU> id{~VCPU(0)};
    std::atomic<bool> started{false};
    ExitReason reason = ExitReason::unknown;
    uint64_t loops = 0;
    std::thread runner([&] {
        TestVCPU cpu;
        cpu.setPC(ramBase);
        id = cpu.id();
        started = true;
        reason = cpu.run();
        loops = cpu.reg(0);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    VCPU handle = id;
    EXPECT_EQ(vcpusExit(&handle, 1), Status::success);
    runner.join();
    EXPECT_EQ(reason, ExitReason::canceled);
    EXPECT_GT(loops, 1000u) << "the guest was running";
}

TEST(MultipleVCPUs, AnExitRequestedBeforeTheRunEndsTheNextRun) {
    GuestMachine machine;
    machine.load("spin");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    VCPU handle = cpu.id();
    ASSERT_EQ(vcpusExit(&handle, 1), Status::success);
    EXPECT_EQ(cpu.run(), ExitReason::canceled);
    VCPU bogus = 63;
    EXPECT_EQ(vcpusExit(&bogus, 1), Status::badArgument);
}

TEST(MultipleVCPUs, RedistributorsFollowCreationOrder) {
    GuestMachine machine;
    TestVCPU first;
    std::vector<uint64_t> typers(2);
    std::thread([&] {
        TestVCPU second;
        EXPECT_EQ(vcpuSetSysReg(second.id(), SystemRegister::MPIDR_EL1, 0x80000101), Status::success);
        EXPECT_EQ(gicGetRedistributorReg(second.id(), 0x8, typers[1]), Status::success);
    }).join();
    EXPECT_EQ(gicGetRedistributorReg(first.id(), 0x8, typers[0]), Status::success);
    EXPECT_EQ((typers[0] >> 8) & 0xFFFF, 0u);
    EXPECT_EQ((typers[1] >> 8) & 0xFFFF, 1u);
    EXPECT_EQ(typers[1] >> 32, 0x101u) << "affinity from MPIDR_EL1";
}


// Code one vCPU has run is rewritten by another, which then invalidates the instruction cache;
// the first vCPU must run the new code, not its old translation.
TEST(MultipleVCPUs, CodeRewrittenByAnotherVCPUIsSeenAfterICIVAU) {
    GuestMachine machine;
    const uint32_t routine[] = {0xD2800020 /* mov x0, #1 */, 0xD4000002 /* hvc #0 */};
    const uint32_t writer[] = {0xB9000022 /* str w2, [x1] */, 0xD50B7521 /* ic ivau, x1 */, 0xD5033B9F /* dsb ish */,
                               0xD5033FDF /* isb */, 0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), routine, sizeof routine);
    std::memcpy(machine.ram() + 0x1000, writer, sizeof writer);
    TestVCPU runner;
    runner.setPC(ramBase);
    ASSERT_EQ(runner.run(), ExitReason::exception);
    EXPECT_EQ(runner.reg(0), 1u);
    std::thread([] {
        TestVCPU other;
        other.setPC(ramBase + 0x1000);
        other.setReg(1, ramBase);
        other.setReg(2, 0xD2800040);  // mov x0, #2
        EXPECT_EQ(other.run(), ExitReason::exception);
        EXPECT_EQ(other.ec(), 0x16u);
    }).join();
    runner.setPC(ramBase);
    ASSERT_EQ(runner.run(), ExitReason::exception);
    EXPECT_EQ(runner.reg(0), 2u) << "the old translation ran";
}


// Device DMA writes guest RAM behind the core's back; the guest's IC IVAU must still drop the
// old translation on its own vCPU.
TEST(MultipleVCPUs, CodeWrittenByTheHostIsSeenAfterTheGuestsICIVAU) {
    GuestMachine machine;
    const uint32_t routine[] = {0xD2800020 /* mov x0, #1 */, 0xD4000002 /* hvc #0 */};
    const uint32_t invalidate[] = {0xD50B7521 /* ic ivau, x1 */, 0xD5033B9F /* dsb ish */, 0xD5033FDF /* isb */,
                                   0xD4000002 /* hvc #0 */};
    std::memcpy(machine.ram(), routine, sizeof routine);
    std::memcpy(machine.ram() + 0x1000, invalidate, sizeof invalidate);
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.reg(0), 1u);
    const uint32_t rewritten = 0xD2800040;  // mov x0, #2
    std::memcpy(machine.ram(), &rewritten, 4);
    cpu.setPC(ramBase + 0x1000);
    cpu.setReg(1, ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    cpu.setPC(ramBase);
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    EXPECT_EQ(cpu.reg(0), 2u) << "the old translation ran";
}

}  // namespace
}  // namespace hypervisor::test
