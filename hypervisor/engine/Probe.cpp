#include "hypervisor/engine/Probe.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/engine/HypervisorStatus.h"
#include "platform/hypervisor/Hypervisor.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstring>

namespace korvane {

namespace {

constexpr uint64_t programAddress = 0x10000;
constexpr size_t programSize = 0x4000;

constexpr uint32_t program[] = {
    0xD2800022,  // mov x2, #1
    0xD51B9C02,  // msr PMCR_EL0, x2
    0xD2B00002,  // mov x2, #0x80000000
    0xD51B9C22,  // msr PMCNTENSET_EL0, x2
    0xD5033FDF,  // isb
    0xD53B9D00,  // mrs x0, PMCCNTR_EL0
    0xD53BE044,  // mrs x4, CNTVCT_EL0
    0xD2A00203,  // mov x3, #0x100000
    0xF1000463,  // subs x3, x3, #1
    0x54FFFFE1,  // b.ne the subs
    0xD53B9D01,  // mrs x1, PMCCNTR_EL0
    0xD53BE045,  // mrs x5, CNTVCT_EL0
    0xD53B9C06,  // mrs x6, PMCR_EL0
    0xD4000002,  // hvc #0
};

// Whatever the probe made is undone when it ends, in the order the layer needs.
struct Resources {
    bool vm = false, mapped = false, vcpuMade = false;
    hypervisor::VCPU vcpu = 0;
    void* memory = MAP_FAILED;
    // A destructor can't throw, and a leftover of a probe that ends the process anyway is only
    // traced.
    ~Resources() {
        if (vcpuMade) traceFailure(hypervisor::vcpuDestroy(vcpu), "hv_vcpu_destroy");
        if (mapped) traceFailure(hypervisor::vmUnmap(programAddress, programSize), "unmap");
        if (vm) traceFailure(hypervisor::vmDestroy(), "hv_vm_destroy");
        if (memory != MAP_FAILED) munmap(memory, programSize);
    }
};

}  // namespace

void Probe::run(std::FILE* out) {
    using hypervisor::Reg;
    Resources resources;
    check(hypervisor::vmCreate(nullptr), "hv_vm_create");
    resources.vm = true;
    resources.memory = mmap(nullptr, programSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (resources.memory == MAP_FAILED) throw EngineError::system("mmap", errno);
    std::memcpy(resources.memory, program, sizeof program);
    check(hypervisor::vmMap(resources.memory, programAddress, programSize, hypervisor::memoryRead | hypervisor::memoryExecute), "map");
    resources.mapped = true;
    hypervisor::VCPUExit* exit = nullptr;
    check(hypervisor::vcpuCreate(resources.vcpu, exit), "hv_vcpu_create");
    resources.vcpuMade = true;
    const hypervisor::VCPU vcpu = resources.vcpu;

    // Set up as a machine's vCPU is: a PMU version of 1, EL1h with everything masked.
    uint64_t debugFeatures = 0;
    check(hypervisor::vcpuGetSysReg(vcpu, hypervisor::SystemRegister::ID_AA64DFR0_EL1, debugFeatures), "get ID_AA64DFR0_EL1");
    check(hypervisor::vcpuSetSysReg(vcpu, hypervisor::SystemRegister::ID_AA64DFR0_EL1, (debugFeatures & ~uint64_t(0xF00)) | 0x100),
          "set ID_AA64DFR0_EL1");
    check(hypervisor::vcpuSetReg(vcpu, Reg::cpsr, 0x3C5), "set CPSR");
    check(hypervisor::vcpuSetReg(vcpu, Reg::pc, programAddress), "set PC");

    check(hypervisor::vcpuRun(vcpu), "run");
    for (int i = 0;; ++i) {
        uint64_t pc = 0;
        check(hypervisor::vcpuGetReg(vcpu, Reg::pc, pc), "get PC");
        uint64_t syndrome = exit->exception.syndrome;
        uint64_t ec = syndrome >> 26 & 0x3F;
        std::fprintf(out, "exit %d: reason %d class 0x%llx syndrome 0x%llx PC 0x%llx\n", i, int(exit->reason),
                     (unsigned long long)ec, (unsigned long long)syndrome, (unsigned long long)pc);
        if (ec == 0x18) {
            if (syndrome & 1) check(hypervisor::vcpuSetReg(vcpu, hypervisor::xRegister(unsigned(syndrome >> 5 & 0x1F)), 12345), "set register");
            check(hypervisor::vcpuSetReg(vcpu, Reg::pc, pc + 4), "set PC");
        } else if (ec == 0x16 || exit->reason == hypervisor::ExitReason::exception) {
            break;
        }
        if (i == 63) break;
        check(hypervisor::vcpuRun(vcpu), "run");
    }
    uint64_t x[7] = {};
    for (unsigned n : {0u, 1u, 4u, 5u, 6u}) check(hypervisor::vcpuGetReg(vcpu, hypervisor::xRegister(n), x[n]), "get register");
    std::fprintf(out, "PMCCNTR before %llu after %llu (delta %lld); CNTVCT delta %llu; PMCR 0x%llx\n", (unsigned long long)x[0],
                 (unsigned long long)x[1], (long long)(x[1] - x[0]), (unsigned long long)(x[5] - x[4]), (unsigned long long)x[6]);
    std::fflush(out);
}

}  // namespace korvane
