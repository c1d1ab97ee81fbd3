// The GIC: SPIs raised from other threads, the virtual timer's PPI, MSIs and state save/load.
#include "GuestMachine.h"

#include "platform/hypervisor/AbsoluteTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hypervisor::test {
namespace {

using namespace std::chrono_literals;

// What an owner's WFI does: sleep until someone wakes it (or the deadline passes).
class Waker {
public:
    void wake() {
        { std::lock_guard lock(m_lock); m_pending = true; }
        m_cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        bool woken = m_cv.wait_for(lock, limit, [&] { return m_pending; });
        m_pending = false;
        return woken;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_pending = false;
};

TEST(Interrupts, SPIFromAnotherThreadWakesAVCPUInWFIAndReachesItsVector) {
    GuestMachine machine;
    machine.load("spi");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    Waker waker;
    std::thread raiser;
    int wfis = 0;
    for (int exits = 0; exits < 100; ++exits) {
        ASSERT_EQ(cpu.run(), ExitReason::exception);
        if (cpu.ec() == 0x16 && (cpu.exit().exception.syndrome & 0xFFFF) == 1) {
            raiser = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(gicSetSPI(40, true), Status::success);
                waker.wake();
            });
            continue;
        }
        if (cpu.ec() == 0x01) {
            ++wfis;
            ASSERT_TRUE(waker.wait(5000ms)) << "nobody raised the SPI";
            cpu.step();
            continue;
        }
        break;
    }
    raiser.join();
    ASSERT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(cpu.exit().exception.syndrome & 0xFFFF, 2u) << "the IRQ vector's report";
    EXPECT_EQ(cpu.reg(20), 40u) << "ICC_IAR1_EL1 gave the SPI";
    EXPECT_GE(wfis, 1);
    uint64_t active = 0;
    EXPECT_EQ(gicGetDistributorReg(0x300 + 4, active), Status::success);  // GICD_ISACTIVER1
    EXPECT_EQ(active & 0x100, 0u) << "EOI deactivated it";
    EXPECT_EQ(gicSetSPI(40, false), Status::success);
}

TEST(Interrupts, SPIReachesAVCPUThatIsRunningGuestCode) {
    GuestMachine machine;
    machine.load("spinirq");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    std::thread raiser;
    ASSERT_EQ(cpu.run(), ExitReason::exception);
    ASSERT_EQ(cpu.exit().exception.syndrome & 0xFFFF, 1u) << "ready";
    raiser = std::thread([] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(gicSetSPI(40, true), Status::success);  // nobody asks the vCPU to exit
    });
    ExitReason reason = cpu.run();
    raiser.join();
    ASSERT_EQ(reason, ExitReason::exception);
    EXPECT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(cpu.exit().exception.syndrome & 0xFFFF, 2u) << "the IRQ vector's report";
    EXPECT_EQ(cpu.reg(20), 40u);
    EXPECT_GT(cpu.reg(21), 0u) << "the guest was spinning when the interrupt came";
    EXPECT_EQ(gicSetSPI(40, false), Status::success);
}

TEST(Interrupts, VirtualTimerFiresAtItsCompareValue) {
    GuestMachine machine;
    machine.load("timer");
    TestVCPU cpu;
    cpu.setPC(ramBase);
    ASSERT_EQ(vcpuSetVTimerOffset(cpu.id(), absoluteTime() - 1000), Status::success);
    int timerExits = 0;
    for (int exits = 0; exits < 10000; ++exits) {
        ExitReason reason = cpu.run();
        if (reason == ExitReason::vtimerActivated) {
            ++timerExits;
            bool masked = false;
            EXPECT_EQ(vcpuGetVTimerMask(cpu.id(), masked), Status::success);
            EXPECT_TRUE(masked) << "the exit masks the timer";
            EXPECT_EQ(vcpuSetVTimerMask(cpu.id(), false), Status::success);
            continue;
        }
        ASSERT_EQ(reason, ExitReason::exception);
        if (cpu.ec() == 0x01) {
            std::this_thread::sleep_for(200us);
            cpu.step();
            continue;
        }
        break;
    }
    ASSERT_EQ(cpu.ec(), 0x16u);
    EXPECT_EQ(cpu.reg(20), 27u) << "the virtual timer's PPI";
    EXPECT_EQ(cpu.reg(23), 24000000u) << "CNTFRQ_EL0";
    const uint64_t seen = cpu.reg(21), compare = cpu.reg(22);
    EXPECT_GE(seen, compare) << "not before the compare value";
    EXPECT_LT(seen - compare, 24000u * 100) << "nor long after it";
    EXPECT_EQ(cpu.reg(24), 5u) << "CNTV_CTL_EL0 showed ENABLE and ISTATUS";
    EXPECT_GE(timerExits, 1);
}

TEST(Interrupts, MSIsRaiseTheirSPIOnlyInsideTheRangeAndAtTheDoorbell) {
    GuestMachine machine;
    const struct { const char* name; uint64_t address; uint32_t intid; Status status; } cases[] = {
        {"frame doorbell", msiBase + 0x40, 80, Status::success},
        {"last of the range", msiBase + 0x40, 143, Status::success},
        {"below the range", msiBase + 0x40, 79, Status::badArgument},
        {"above the range", msiBase + 0x40, 144, Status::badArgument},
        {"not a doorbell", msiBase + 0x44, 81, Status::badArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gicSendMSI(c.address, c.intid), c.status);
    }
    uint64_t pending = 0;
    EXPECT_EQ(gicGetDistributorReg(0x200 + 4 * (80 / 32), pending), Status::success);  // GICD_ISPENDR2
    EXPECT_EQ(pending & (1u << (80 % 32)), 1u << (80 % 32));
    uint64_t typer = 0;
    EXPECT_EQ(gicGetMSIReg(0x8, typer), Status::success);
    EXPECT_EQ(typer, (80u << 16) | 64u) << "MSI_TYPER: base and count";
    EXPECT_EQ(gicSetSPI(31, true), Status::badArgument) << "not an SPI";
}

TEST(Interrupts, GICStateRoundTrips) {
    GuestMachine machine;
    TestVCPU cpu;
    uint64_t typer = 0;
    ASSERT_EQ(gicGetRedistributorReg(cpu.id(), 0x8, typer), Status::success);
    EXPECT_EQ((typer >> 8) & 0xFFFF, 0u) << "Processor_Number of the first vCPU";
    EXPECT_EQ(gicSetICCReg(cpu.id(), ICCRegister::ICC_PMR_EL1, 0xF0), Status::success);
    EXPECT_EQ(gicSetICCReg(cpu.id(), ICCRegister::ICC_IGRPEN1_EL1, 1), Status::success);
    EXPECT_EQ(gicSetSPI(45, true), Status::success);
    EXPECT_EQ(gicSendMSI(msiBase + 0x40, 90), Status::success);

    auto save = [] {
        auto state = gicStateCreate();
        EXPECT_TRUE(state);
        size_t size = 0;
        EXPECT_EQ(state->getSize(size), Status::success);
        std::vector<uint8_t> blob(size);
        EXPECT_EQ(state->getData(blob.data()), Status::success);
        return blob;
    };
    std::vector<uint8_t> saved = save();

    EXPECT_EQ(gicSetICCReg(cpu.id(), ICCRegister::ICC_PMR_EL1, 0x10), Status::success);
    EXPECT_EQ(gicSetSPI(45, false), Status::success);
    EXPECT_EQ(gicSetSPI(46, true), Status::success);
    EXPECT_NE(save(), saved);

    EXPECT_EQ(gicSetSPI(46, false), Status::success);
    EXPECT_EQ(gicSetSPI(45, true), Status::success);  // lines belong to the devices, as at a restore
    ASSERT_EQ(gicSetState(saved.data(), saved.size()), Status::success);
    EXPECT_EQ(save(), saved);
    uint64_t pmr = 0;
    EXPECT_EQ(gicGetICCReg(cpu.id(), ICCRegister::ICC_PMR_EL1, pmr), Status::success);
    EXPECT_EQ(pmr, 0xF0u);

    std::vector<uint8_t> damaged = saved;
    damaged[0] ^= 0xFF;
    EXPECT_EQ(gicSetState(damaged.data(), damaged.size()), Status::badArgument);
    EXPECT_EQ(gicSetState(saved.data(), saved.size() - 1), Status::badArgument);
    EXPECT_EQ(save(), saved) << "a refused blob changes nothing";
}

// Kicks and interrupts come from device and owner threads at any time, also while the VM they
// aim at is being destroyed; they find a VM or none, never a destroyed one.
TEST(Interrupts, KicksAndInterruptsRaceVMTeardownSafely) {
    std::atomic<bool> done = false;
    // The calls' statuses are dropped: with or without a VM each is allowed to fail, and the test
    // asks only that none of them touches a destroyed one.
    std::thread other([&] {
        const VCPU first = 0;
        while (!done) {
            (void)vcpusExit(&first, 1);
            (void)gicSetSPI(40, true);
            (void)gicSetSPI(40, false);
            uint64_t value = 0;
            (void)gicGetDistributorReg(0, value);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        GuestMachine machine(0x10000, true);
        TestVCPU vcpu;
        VCPU id = vcpu.id();
        EXPECT_EQ(vcpusExit(&id, 1), Status::success);
    }
    done = true;
    other.join();
}

}  // namespace
}  // namespace hypervisor::test
