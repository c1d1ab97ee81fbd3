#include "platform/hypervisor/UnicornCore.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>

extern "C" {
void arm_cpu_do_interrupt_aarch64(void* cpu);
extern void (*cpu_interrupt_handler)(void* cpu, int mask);
void cpu_reset_interrupt(void* cpu, int mask);
void cpu_exit(void* cpu);
uint64_t qemu_ram_addr_from_host_aarch64(uc_struct* uc, const void* host);
void tb_invalidate_phys_range_aarch64(uc_struct* uc, uint64_t start, uint64_t end);
}

namespace hypervisor {

namespace {
constexpr unsigned expectedMajor = 2, expectedMinor = 1, expectedPatch = 1;
constexpr size_t cpuOffset = 0x1a0;  // the CPU pointer inside the engine handle (2.1.1)
constexpr int interruptHard = 2;     // the core's IRQ line
constexpr size_t searchLimit = 0x20000;

// Finds the 64-bit value inside the CPU object; -1 when it is not there.
long findValue(void* cpu, uint64_t value) {
    const auto* bytes = static_cast<const uint8_t*>(cpu);
    for (size_t at = 0; at + 8 <= searchLimit; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        if (word == value) return long(at);
    }
    return -1;
}
}  // namespace

std::string checkCore() {
    unsigned major = 0, minor = 0;
    unsigned combined = uc_version(&major, &minor);
    unsigned patch = (combined >> 8) & 0xFF;
    if (major != expectedMajor || minor != expectedMinor || patch != expectedPatch) {
        return "the hypervisor layer needs unicorn " + std::to_string(expectedMajor) + "." + std::to_string(expectedMinor) +
               "." + std::to_string(expectedPatch) + " but found " + std::to_string(major) + "." + std::to_string(minor) +
               "." + std::to_string(patch) + "; run scripts/setup";
    }
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) return "unicorn cannot create an AArch64 engine";
    int model = UC_CPU_ARM64_MAX;
    uc_ctl_set_cpu_model(uc, model);
    std::string problem;
    // Plant two values in X0 and find them at the same place of the CPU object (the first
    // register access also makes the engine build its CPU).
    const uint64_t first = 0x5A17C0DEF00DBEEFull, second = 0x0123456789ABCDEFull;
    uc_reg_write(uc, UC_ARM64_REG_X0, &first);
    void* cpu = coreCPU(uc);
    long at = cpu ? findValue(cpu, first) : -1;
    uc_reg_write(uc, UC_ARM64_REG_X0, &second);
    if (at < 0 || findValue(cpu, second) != at)
        problem = "unicorn's CPU object is not where the hypervisor layer expects it";
    uc_close(uc);
    return problem;
}

void* coreCPU(uc_struct* uc) {
    void* cpu;
    std::memcpy(&cpu, reinterpret_cast<const uint8_t*>(uc) + cpuOffset, sizeof cpu);
    return cpu;
}

void deliverException(void* cpu) { arm_cpu_do_interrupt_aarch64(cpu); }

void dropTranslatedCode(uc_struct* uc, const void* host, uint64_t length) {
    uint64_t start = qemu_ram_addr_from_host_aarch64(uc, host);
    if (start == ~uint64_t(0)) return;  // not RAM this engine maps: nothing was translated from it
    tb_invalidate_phys_range_aarch64(uc, start, start + length);
}

void setIRQLine(void* cpu, bool level) {
    if (level) {
        cpu_interrupt_handler(cpu, interruptHard);
        // Raising the line from the engine's own thread does not leave a chain of linked blocks
        // (a tight loop would never see it): ask the core to return to its main loop.
        cpu_exit(cpu);
    } else {
        cpu_reset_interrupt(cpu, interruptHard);
    }
}

}  // namespace hypervisor
