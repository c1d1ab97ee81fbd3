// Debian's AArch64 UEFI firmware on the layer, with a minimal PL011 for its console.
#include "GuestMachine.h"

#include "platform/hypervisor/AbsoluteTime.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace hypervisor::test {
namespace {

using namespace std::chrono_literals;

// Transmit side of a PL011: data register, flags (transmit FIFO never full, receive FIFO empty)
// and the identification registers the firmware's driver checks.
struct SerialPort {
    std::string output;
    uint64_t read(uint64_t offset) {
        switch (offset) {
        case 0x18: return 0x90;  // FR: RXFE, TXFE
        case 0xFE0: return 0x11;
        case 0xFE4: return 0x10;
        case 0xFE8: return 0x14;
        case 0xFEC: return 0x00;
        case 0xFF0: return 0x0D;
        case 0xFF4: return 0xF0;
        case 0xFF8: return 0x05;
        case 0xFFC: return 0xB1;
        default: return 0;
        }
    }
    void write(uint64_t offset, uint64_t value) {
        if (offset == 0) output.push_back(char(value & 0xFF));
    }
};

TEST(Firmware, DebianUEFIFirmwarePrintsItsFirstLinesOnTheSerialPort) {
    if (!std::filesystem::exists(HV_FIRMWARE)) GTEST_SKIP() << "qemu-efi-aarch64 is not installed (scripts/setup)";
    const uint64_t ramSize = 128 << 20, firmwareSize = 64 << 20, uart = 0x09000000;
    GuestMachine machine(ramSize);
    std::string image = readFile(HV_FIRMWARE);
    ASSERT_LE(image.size(), firmwareSize);
    void* firmware = mmap(nullptr, firmwareSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(firmware, MAP_FAILED);
    std::memcpy(firmware, image.data(), image.size());
    ASSERT_EQ(vmMap(firmware, 0, firmwareSize, memoryRead | memoryExecute), Status::success);
    std::string tree = readFile(HV_DEVICE_TREE);
    std::memcpy(machine.ram(), tree.data(), tree.size());

    SerialPort serial;
    {
        TestVCPU cpu;
        cpu.setPC(0);
        cpu.setReg(0, ramBase);
        ASSERT_EQ(vcpuSetReg(cpu.id(), Reg::cpsr, 0x3C5), Status::success);
        const auto deadline = std::chrono::steady_clock::now() + 45s;
        // The firmware may poll the counter for long stretches without an exit: make it leave
        // its run now and then so the deadline is checked.
        std::atomic<bool> done{false};
        std::thread watchdog([&, id = cpu.id()] {
            while (!done) {
                std::this_thread::sleep_for(100ms);
                VCPU handle = id;
                (void)vcpusExit(&handle, 1);  // refused only once the vCPU is gone: nothing to wake
            }
        });
        struct Join {
            std::atomic<bool>& done;
            std::thread& thread;
            ~Join() { done = true; thread.join(); }
        } join{done, watchdog};
        auto lines = [&] { return std::count(serial.output.begin(), serial.output.end(), '\n'); };
        while (lines() < 2 && std::chrono::steady_clock::now() < deadline) {
            ExitReason reason = cpu.run();
            if (reason == ExitReason::vtimerActivated) {
                EXPECT_EQ(vcpuSetVTimerMask(cpu.id(), false), Status::success);
                continue;
            }
            if (reason == ExitReason::canceled) continue;
            ASSERT_EQ(reason, ExitReason::exception);
            const uint64_t syndrome = cpu.exit().exception.syndrome;
            switch (cpu.ec()) {
            case 0x24: {
                const uint64_t address = cpu.exit().exception.physicalAddress;
                const bool valid = syndrome & (1u << 24), write = syndrome & (1u << 6);
                const unsigned srt = (syndrome >> 16) & 31;
                if (valid && write) {
                    uint64_t value = srt == 31 ? 0 : cpu.reg(srt);
                    if (address - uart < 0x1000) serial.write(address - uart, value);
                } else if (valid && srt != 31) {
                    cpu.setReg(srt, address - uart < 0x1000 ? serial.read(address - uart) : 0);
                }
                cpu.step();
                break;
            }
            case 0x16:  // PSCI: the version, nothing else
                cpu.setReg(0, cpu.reg(0) == 0x84000000 ? 0x10000 : uint64_t(-1));
                break;
            case 0x17:
                cpu.setReg(0, uint64_t(-1));
                cpu.step();
                break;
            case 0x18:
                if (syndrome & 1) cpu.setReg((syndrome >> 5) & 31, 0);
                cpu.step();
                break;
            case 0x01:
                std::this_thread::sleep_for(100us);
                cpu.step();
                break;
            default:
                FAIL() << "unexpected exception class 0x" << std::hex << cpu.ec() << " at PC 0x" << cpu.pc();
            }
        }
        EXPECT_GE(lines(), 2) << "serial output so far: " << serial.output;
    }
    EXPECT_EQ(vmUnmap(0, firmwareSize), Status::success);
    munmap(firmware, firmwareSize);
    std::printf("%s", serial.output.c_str());
}

}  // namespace
}  // namespace hypervisor::test
