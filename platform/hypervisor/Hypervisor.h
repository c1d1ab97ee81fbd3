#pragma once
// The hypervisor layer: one AArch64 virtual machine per process, its guest-physical memory map,
// vCPUs bound to the host thread that creates them, run calls that return exit records, registers
// and system registers, the generic virtual timer and making vCPUs exit from other threads.
// The interrupt controller is in GIC.h, the host counter in AbsoluteTime.h.
//
// Threads: vcpu* calls are made on the vCPU's own thread (others get Status::denied), except
// vcpusExit, which any thread may call. VM, memory-map and GIC calls may come from any thread.
#include "platform/hypervisor/Status.h"
#include "platform/hypervisor/SystemRegister.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace hypervisor {

// ---- Virtual machine -------------------------------------------------------------------------

enum class Granule : uint32_t { size4KB = 0, size16KB = 1 };

// Options of vmCreate. The default guest-physical address size is 36 bits (64 GiB).
struct VMConfiguration {
    uint32_t ipaSize = 0;  // bits; 0 = the default
    Granule granule = Granule::size4KB;

    static constexpr uint32_t defaultIPASize = 36;
    // The largest guest-physical address size in bits that vmCreate accepts.
    static Status maximumIPASize(uint32_t& bits);
};

// Creates the process's virtual machine (nullptr: the default configuration). Status::busy when
// one exists already. The first call checks the CPU emulator this layer runs on and throws
// std::runtime_error with a sentence naming the mismatch when it is not the pinned version.
[[nodiscard]] Status vmCreate(const VMConfiguration* configuration = nullptr);
// Destroys the virtual machine with its GIC and its memory map. Every vCPU must have been
// destroyed first (Status::busy otherwise).
[[nodiscard]] Status vmDestroy();
// The most vCPUs one virtual machine can have.
[[nodiscard]] Status vmMaximumVCPUCount(uint32_t& count);

// Permissions of guest memory; accesses they forbid exit as data aborts.
enum MemoryFlags : uint64_t {
    memoryRead = 1,
    memoryWrite = 2,
    memoryExecute = 4,
};

// Maps size bytes of host memory at host (page aligned, 4 KiB) at guestAddress. The host memory
// stays the caller's: it must outlive the mapping. Ranges may not overlap an existing mapping.
[[nodiscard]] Status vmMap(void* host, uint64_t guestAddress, size_t size, uint64_t flags);
// Removes whole mappings or page-aligned parts of them.
[[nodiscard]] Status vmUnmap(uint64_t guestAddress, size_t size);

// ---- vCPUs ----------------------------------------------------------------------------------

using VCPU = uint64_t;

enum class ExitReason : uint32_t {
    canceled = 0,         // another thread made this vCPU exit (vcpusExit)
    exception = 1,        // see ExitException
    vtimerActivated = 2,  // the virtual timer fired; the vCPU's virtual-timer mask is now set
    unknown = 3,
    missingExceptionLevel = 4,  // the guest took an exception to EL2 or EL3; see ExitException
};

// An exception the guest raised that the host handles. The syndrome is ESR_EL2-shaped: exception
// class in bits 31:26, IL in bit 25, ISS below:
//   0x01 WFI (ISS bit 0 clear) or WFE; PC at the instruction.
//   0x16 HVC; PC after it; immediate in ISS 15:0.
//   0x17 SMC; PC at it; immediate in ISS 15:0.
//   0x18 MSR/MRS/system instruction trapped; PC at it; ISS: op0 21:20, op2 19:17, op1 16:14,
//        CRn 13:10, Rt 9:5, CRm 4:1, direction bit 0 (1 = read).
//   0x24 data abort on an address that is not mapped or not writable; PC at the instruction;
//        ISV 24, SAS 23:22, SSE 21, SRT 20:16, SF 15, WnR 6 (ISV clear for pairs, SIMD/FP and
//        write-back forms), DFSC 5:0.
//   0x30 hardware breakpoint of the guest (debug exceptions trapped); PC at it.
struct ExitException {
    uint64_t syndrome = 0;
    uint64_t virtualAddress = 0;   // the faulting virtual address (data aborts)
    uint64_t physicalAddress = 0;  // the faulting guest-physical address (data aborts)
    // missingExceptionLevel only: the level the exception was routed to (2 or 3). The syndrome is
    // that level's ESR and virtualAddress its ELR (where the guest was). The vCPU cannot go on.
    uint32_t exceptionLevel = 0;
};

struct VCPUExit {
    ExitReason reason = ExitReason::unknown;
    ExitException exception;
};

// Creates a vCPU on the calling thread; exit points at the record that every vcpuRun fills. The
// n-th vCPU created gets redistributor n of the GIC. It starts at EL1h with everything masked.
[[nodiscard]] Status vcpuCreate(VCPU& vcpu, VCPUExit*& exit);
[[nodiscard]] Status vcpuDestroy(VCPU vcpu);
// Runs the guest until the next exit, which it stores in the vCPU's exit record.
[[nodiscard]] Status vcpuRun(VCPU vcpu);
// Makes every listed vCPU leave its current run (or its next one, when it is not running) with
// ExitReason::canceled. Any thread.
[[nodiscard]] Status vcpusExit(const VCPU* vcpus, uint32_t count);

// General registers by number: X0..X30 = 0..30, PC = 31, FPCR = 32, FPSR = 33, CPSR = 34.
enum class Reg : uint32_t {
    x0 = 0,
    x30 = 30,
    pc = 31,
    fpcr = 32,
    fpsr = 33,
    cpsr = 34,
};
constexpr Reg xRegister(unsigned n) { return static_cast<Reg>(n); }

[[nodiscard]] Status vcpuGetReg(VCPU vcpu, Reg reg, uint64_t& value);
[[nodiscard]] Status vcpuSetReg(VCPU vcpu, Reg reg, uint64_t value);

// Q0..Q31: the register's 16 bytes in memory order (byte 0 is the least significant).
using SIMDValue = std::array<uint8_t, 16>;
[[nodiscard]] Status vcpuGetSIMDReg(VCPU vcpu, uint32_t index, SIMDValue& value);
[[nodiscard]] Status vcpuSetSIMDReg(VCPU vcpu, uint32_t index, const SIMDValue& value);

[[nodiscard]] Status vcpuGetSysReg(VCPU vcpu, SystemRegister reg, uint64_t& value);
[[nodiscard]] Status vcpuSetSysReg(VCPU vcpu, SystemRegister reg, uint64_t value);

// The virtual timer: the guest's CNTVCT_EL0 is absoluteTime() − offset. While the mask is set the
// timer causes no vtimerActivated exit; the layer sets it with that exit, the owner clears it.
[[nodiscard]] Status vcpuGetVTimerOffset(VCPU vcpu, uint64_t& offset);
[[nodiscard]] Status vcpuSetVTimerOffset(VCPU vcpu, uint64_t offset);
[[nodiscard]] Status vcpuGetVTimerMask(VCPU vcpu, bool& masked);
[[nodiscard]] Status vcpuSetVTimerMask(VCPU vcpu, bool masked);

// When set, the guest's hardware breakpoints (DBGBVRn/DBGBCRn with MDSCR_EL1.MDE) exit to the
// host as EC 0x30 exits instead of being taken by the guest.
[[nodiscard]] Status vcpuSetTrapDebugExceptions(VCPU vcpu, bool trap);
[[nodiscard]] Status vcpuGetTrapDebugExceptions(VCPU vcpu, bool& trap);

}  // namespace hypervisor
