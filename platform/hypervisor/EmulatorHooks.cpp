// The emulator's side of a vCPU: the engine with its hooks, and the exits they make. The block
// hook acts on the attention bits other threads set; the interrupt, fault and instruction hooks turn
// what the core reports into the exits the owner sees (HVC, SMC, trapped registers, breakpoints,
// data and instruction aborts, WFI); the run loop hands the core over between vCPUs.
#include "platform/hypervisor/LayerState.h"

#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/AccessDecoder.h"
#include "platform/hypervisor/UnicornCore.h"
#include <algorithm>
#include <cstring>
#include <optional>

namespace hypervisor {

namespace layer {

namespace {

// ---- guest memory as the layer sees it ----------------------------------------------------------

uint8_t* hostPointer(VM& vm, uint64_t address, uint64_t length) {
    std::lock_guard guard(vm.lock);
    for (const Mapping& m : vm.mappings) {
        if (address < m.guest) continue;
        uint64_t offset = address - m.guest;
        if (offset >= m.size || length > m.size - offset) continue;
        return m.host + offset;
    }
    return nullptr;
}

// Guest virtual to guest physical with the vCPU's own stage-1 tables (4 KiB granule); identity
// while the MMU is off. One walker reads the translation registers once and remembers the last
// page, as a data abort looks at several instructions of one block.
class Walker {
public:
    explicit Walker(VCPUState& v) : m_v(v) {}

    bool translate(uint64_t va, uint64_t& pa) {
        if (!m_loaded) load();
        if ((va & ~uint64_t(0xFFF)) == m_page) {
            pa = m_frame | (va & 0xFFF);
            return true;
        }
        if (!walk(va, pa)) return false;
        m_page = va & ~uint64_t(0xFFF);
        m_frame = pa & ~uint64_t(0xFFF);
        return true;
    }

    bool fetchWord(uint64_t va, uint32_t& word) {
        uint64_t pa;
        if (!translate(va, pa)) return false;
        const uint8_t* p = hostPointer(*m_v.vm, pa, 4);
        if (!p) return false;
        std::memcpy(&word, p, 4);
        return true;
    }

private:
    void load() {
        m_sctlr = readCP(m_v.uc, 3, 0, 1, 0, 0);
        if (m_sctlr & 1) {
            m_tcr = readCP(m_v.uc, 3, 0, 2, 0, 2);
            m_ttbr0 = readCP(m_v.uc, 3, 0, 2, 0, 0);
            m_ttbr1 = readCP(m_v.uc, 3, 0, 2, 0, 1);
        }
        m_loaded = true;
    }

    bool walk(uint64_t va, uint64_t& pa) {
        if (!(m_sctlr & 1)) {
            pa = va;
            return true;
        }
        bool upper = va >> 63;
        unsigned tsz = upper ? (m_tcr >> 16) & 0x3F : m_tcr & 0x3F;
        unsigned granule = upper ? (m_tcr >> 30) & 3 : (m_tcr >> 14) & 3;
        bool fourK = upper ? granule == 2 : granule == 0;
        if (!fourK || tsz < 16 || tsz > 39) return false;
        uint64_t table = (upper ? m_ttbr1 : m_ttbr0) & 0x0000FFFFFFFFFFFEull;
        unsigned vaBits = 64 - tsz;
        int level = vaBits > 39 ? 0 : vaBits > 30 ? 1 : vaBits > 21 ? 2 : 3;
        for (; level <= 3; ++level) {
            unsigned shift = 12 + 9 * (3 - level);
            uint64_t index = (va >> shift) & 0x1FF;
            const uint8_t* p = hostPointer(*m_v.vm, (table & ~uint64_t(0xFFF)) + index * 8, 8);
            if (!p) return false;
            uint64_t descriptor;
            std::memcpy(&descriptor, p, 8);
            if (!(descriptor & 1)) return false;
            uint64_t output = descriptor & 0x0000FFFFFFFFF000ull;
            if (level == 3 || !(descriptor & 2)) {
                if (level == 3 && !(descriptor & 2)) return false;
                uint64_t mask = (uint64_t(1) << shift) - 1;
                pa = (output & ~mask) | (va & mask);
                return true;
            }
            table = output;
        }
        return false;
    }

    VCPUState& m_v;
    bool m_loaded = false;
    uint64_t m_sctlr = 0, m_tcr = 0, m_ttbr0 = 0, m_ttbr1 = 0;
    uint64_t m_page = ~uint64_t(0), m_frame = 0;
};

bool fetchWord(VCPUState& v, uint64_t va, uint32_t& word) { return Walker(v).fetchWord(va, word); }

void applyIRQ(VCPUState& v) {
    bool line = v.vm->gic && v.vm->gic->irqLine(v.index);
    setIRQLine(v.cpu, line);
}

void stopWith(VCPUState& v, Stop stop) {
    v.stop = stop;
    uc_emu_stop(v.uc);
}

void setException(VCPUState& v, uint64_t syndrome, uint64_t va = 0, uint64_t pa = 0) {
    v.exit.reason = ExitReason::exception;
    v.exit.exception = ExitException{syndrome, va, pa};
}

// Takes the exception the core raised at the level its routing names. The machine has only EL1
// and EL0: an exception routed to EL2 or EL3 (a trap of a feature the guest should not use, or a
// core quirk) would run at a vector nobody set up, so the run stops with what the guest did.
void deliverToGuest(VCPUState& v) {
    deliverException(v.cpu);
    uint64_t el = (readReg(v.uc, UC_ARM64_REG_PSTATE) >> 2) & 3;
    if (el <= 1) return;
    uint64_t syndrome = el == 3 ? readCP(v.uc, 3, 6, 5, 2, 0) : readCP(v.uc, 3, 4, 5, 2, 0);
    uint64_t returnAddress = el == 3 ? readCP(v.uc, 3, 6, 4, 0, 1) : readCP(v.uc, 3, 4, 4, 0, 1);
    v.exit.reason = ExitReason::missingExceptionLevel;
    v.exit.exception = ExitException{syndrome, returnAddress, 0, uint32_t(el)};
    stopWith(v, Stop::exit);
}

void blockHook(uc_engine*, uint64_t address, uint32_t, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    v.lastBlock = address;
    uint32_t a = v.attention.load(std::memory_order_relaxed);
    if (__builtin_expect(a == 0, 1)) {
        if (__builtin_expect(v.vm->waiters.load(std::memory_order_relaxed) == 0, 1)) return;
        if (++v.slice < sliceBlocks) return;
        stopWith(v, Stop::yield);
        return;
    }
    if (a & kick) {
        stopWith(v, Stop::kick);
        return;
    }
    if (a & (flush | lines | tlb)) {
        stopWith(v, Stop::flush);
        return;
    }
    if (a & timer) {
        v.attention.fetch_and(~uint32_t(timer));
        if (evaluateTimers(v)) {
            setException(v, 0);
            v.exit.reason = ExitReason::vtimerActivated;
            stopWith(v, Stop::exit);
            return;
        }
    }
    if (v.attention.load() & irq) {
        v.attention.fetch_and(~uint32_t(irq));
        applyIRQ(v);
    }
}

// The core has no hardware breakpoints of its own: each armed one becomes a code hook on its
// address (a hook bounded to one instruction costs nothing elsewhere).
void breakpointHook(uc_engine* uc, uint64_t address, uint32_t, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    if (!v.trapDebug) return;
    uc_reg_write(uc, UC_ARM64_REG_PC, &address);
    v.exit.reason = ExitReason::exception;
    v.exit.exception = ExitException{uint64_t(0x30) << 26 | (uint64_t(1) << 25) | 0x22, address, 0};
    v.stop = Stop::exit;
    uc_emu_stop(uc);
}


bool breakpointHit(VCPUState& v, uint64_t pc) {
    if (!v.trapDebug) return false;
    uint64_t mdscr = readCP(v.uc, 2, 0, 0, 2, 2);
    if (!(mdscr & (1u << 15))) return false;
    for (unsigned n = 0; n < 16; ++n) {
        uint64_t control = readCP(v.uc, 2, 0, 0, n, 5);
        if (!(control & 1)) continue;
        uint64_t value = readCP(v.uc, 2, 0, 0, n, 4);
        if ((value & ~uint64_t(3)) == (pc & ~uint64_t(3))) return true;
    }
    return false;
}

void interruptHook(uc_engine* uc, uint32_t intno, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    uint64_t pc = readReg(uc, UC_ARM64_REG_PC);
    switch (intno) {
    case 11: {  // HVC: PC is already past it
        uint32_t word = 0;
        fetchWord(v, pc - 4, word);
        setException(v, uint64_t(ecHVC) << 26 | il | ((word >> 5) & 0xFFFF));
        stopWith(v, Stop::exit);
        return;
    }
    case 13: {  // SMC: reported at the instruction
        uint32_t word = 0;
        fetchWord(v, pc - 4, word);
        uint64_t at = pc - 4;
        uc_reg_write(uc, UC_ARM64_REG_PC, &at);
        setException(v, uint64_t(ecSMC) << 26 | il | ((word >> 5) & 0xFFFF));
        stopWith(v, Stop::exit);
        return;
    }
    case 1:  // undefined, or a trapped system register
        if (v.sysTrapPending && pc == v.sysTrapPC) {
            v.sysTrapPending = false;
            uint32_t word = 0;
            fetchWord(v, pc, word);
            // MRS/MSR: L 21, op0 20:19, op1 18:16, CRn 15:12, CRm 11:8, op2 7:5, Rt 4:0.
            uint64_t iss = ((word >> 19) & 3) << 20 | ((word >> 5) & 7) << 17 | ((word >> 16) & 7) << 14 |
                           ((word >> 12) & 15) << 10 | (word & 31) << 5 | ((word >> 8) & 15) << 1 | ((word >> 21) & 1);
            setException(v, uint64_t(ecSysReg) << 26 | il | iss);
            stopWith(v, Stop::exit);
            return;
        }
        v.sysTrapPending = false;
        deliverToGuest(v);
        return;
    case 3:  // instruction abort (or a hardware breakpoint routed to us)
        if (breakpointHit(v, pc)) {
            // The guest runs below the layer, whichever level it was at.
            setException(v, uint64_t(ecBreakpointLower) << 26 | il | 0x22, pc, 0);
            stopWith(v, Stop::exit);
            return;
        }
        deliverToGuest(v);
        return;
    case 2: case 4: case 7: case 22:  // SVC, data abort, BRK, alignment
        deliverToGuest(v);
        return;
    default:
        if (intno < 0x10000) deliverToGuest(v);
        return;
    }
}

bool faultHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    v.faulted = true;
    v.faultAddress = address;
    v.faultSize = uint32_t(std::max(size, 0));
    v.faultWrite = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    v.faultFetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    bool permission = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
    v.faultStatus = permission ? 0x0F : 0x07;  // permission / translation fault, level 3
    return false;
}

// Cache and TLB maintenance. The core tracks this engine's own code writes, but neither writes
// by other engines nor those the host makes into guest RAM (device DMA): so an instruction-cache
// invalidation drops the named code from every engine, this one included (removing blocks is safe
// while one of them runs; a full flush is not, so this engine does that at its next block). Other
// engines also drop their TLBs at a TLB invalidation.
//
// IC IVAU names a virtual address that need not be executable (a JIT invalidates its code before
// it maps it executable), so the line is found with the layer's own walk, which never raises an
// exception, and code is dropped by its guest-physical line. A line that does not translate has
// no code to drop.
uint32_t sysHook(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    bool invalidateAll = cp->crn == 7 && cp->op1 == 0 && (cp->crm == 1 || cp->crm == 5) && cp->op2 == 0;  // IC IALLU(IS)
    bool invalidateLine = cp->crn == 7 && cp->op1 == 3 && cp->crm == 5 && cp->op2 == 1;                   // IC IVAU
    bool tlbi = cp->crn == 8 || cp->crn == 9;
    if (!invalidateAll && !invalidateLine && !tlbi) return 0;
    uint64_t line = 0;
    if (invalidateLine) {
        uint64_t va = 0;
        uc_reg_read(uc, reg, &va);
        if (!Walker(v).translate(va & ~uint64_t(63), line)) return 0;
        line &= ~uint64_t(63);
        if (const uint8_t* host = hostPointer(*v.vm, line, 64)) dropTranslatedCode(uc, host, 64);
    }
    if (invalidateAll) v.attention.fetch_or(flush);
    std::lock_guard guard(v.vm->lock);
    for (VCPUState* other : v.vm->vcpus) {
        if (!other || other == &v) continue;
        if (tlbi) {
            other->attention.fetch_or(tlb);
            continue;
        }
        if (invalidateLine) {
            std::lock_guard pending(other->pendingLock);
            if (other->pendingLines.size() < maximumPendingLines) {
                other->pendingLines.push_back(line);
                other->attention.fetch_or(lines);
                continue;
            }
        }
        other->attention.fetch_or(flush);
    }
    return 0;
}

// On the vCPU's own thread, holding the ticket: applies what other vCPUs invalidated.
void applyInvalidations(VCPUState& v) {
    uint32_t a = v.attention.fetch_and(~uint32_t(flush | lines | tlb));
    if (a & flush) {
        uc_ctl_flush_tb(v.uc);
        std::lock_guard pending(v.pendingLock);
        v.pendingLines.clear();
    } else if (a & lines) {
        std::vector<uint64_t> taken;
        {
            std::lock_guard pending(v.pendingLock);
            taken.swap(v.pendingLines);
        }
        for (uint64_t line : taken)
            if (const uint8_t* host = hostPointer(*v.vm, line, 64)) dropTranslatedCode(v.uc, host, 64);
    }
    if (a & tlb) uc_ctl_flush_tlb(v.uc);
}

// ---- data aborts --------------------------------------------------------------------------------

// unicorn reports a faulting access with a stale PC (the start of some earlier block), after the
// instructions before it ran. Walk forward from the start of the block the block hook saw last
// to the load or store that made this access.
void buildDataAbort(VCPUState& v) {
    uint64_t start = v.lastBlock != none ? v.lastBlock : readReg(v.uc, UC_ARM64_REG_PC);
    auto reg = [&](uint32_t n) { return readReg(v.uc, xRegisterId(n)); };
    Walker walker(v);
    // The registers are those after the instructions before the access ran: an earlier load that
    // replaced its own base register (ldr x0, [x0] before ldr w0, [x0]) can seem to name the
    // faulting address too. Among the loads or stores that name it, the first whose access size
    // is the one the core reported is taken; the first that names it otherwise.
    struct Match {
        uint64_t pc = 0, va = 0;
        MemoryAccess access;
    };
    std::optional<Match> first, sized;
    for (uint64_t i = 0; i < 512 && !sized; ++i) {
        uint64_t pc = start + 4 * i;
        uint32_t word;
        if (!walker.fetchWord(pc, word)) break;
        auto access = decodeMemoryAccess(word);
        if (access && (access->atomic || access->load != v.faultWrite)) {
            uint64_t ea = effectiveAddress(*access, reg, pc);
            uint64_t pa = ea;
            walker.translate(ea, pa);
            auto inside = [&](uint64_t base) { return v.faultAddress >= base && v.faultAddress - base < access->totalSize; };
            if (inside(pa) || inside(ea)) {
                Match match{pc, ea + (v.faultAddress - (inside(pa) ? pa : ea)), *access};
                if (!first) first = match;
                if (v.faultSize == 0 || access->elementSize == v.faultSize) sized = match;
            }
        }
        if (endsBlock(word)) break;
    }
    if (auto match = sized ? sized : first) {
        uc_reg_write(v.uc, UC_ARM64_REG_PC, &match->pc);
        setException(v, uint64_t(ecDataAbort) << 26 | il | dataAbortISS(match->access, v.faultWrite, v.faultStatus),
                     match->va, v.faultAddress);
        return;
    }
    // Not found: report without a syndrome; the owner decodes the instruction at PC itself.
    setException(v, uint64_t(ecDataAbort) << 26 | il | (v.faultWrite ? 1u << 6 : 0) | v.faultStatus, v.faultAddress,
                 v.faultAddress);
}

}  // namespace

void updateBreakpoints(VCPUState& v) {
    for (uc_hook hook : v.breakpointHooks) uc_hook_del(v.uc, hook);
    v.breakpointHooks.clear();
    // Blocks translated before carry no (or stale) breakpoint calls.
    auto retranslate = [&](uint64_t address) { uc_ctl_remove_cache(v.uc, address, address + 4); };
    for (uint64_t address : v.breakpointAddresses) retranslate(address);
    v.breakpointAddresses.clear();
    uint64_t mdscr = readCP(v.uc, 2, 0, 0, 2, 2);
    if (v.trapDebug && (mdscr & (1u << 15))) {
        for (unsigned n = 0; n < 16; ++n) {
            uint64_t control = readCP(v.uc, 2, 0, 0, n, 5);
            if (!(control & 1)) continue;
            uint64_t address = readCP(v.uc, 2, 0, 0, n, 4) & ~uint64_t(3);
            uc_hook hook;
            if (uc_hook_add(v.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(breakpointHook), &v, address, address + 3) == UC_ERR_OK) {
                v.breakpointHooks.push_back(hook);
                v.breakpointAddresses.push_back(address);
                retranslate(address);
            }
        }
    }
}

uint64_t readReg(uc_engine* uc, int reg) {
    uint64_t value = 0;
    uc_reg_read(uc, reg, &value);
    return value;
}

int xRegisterId(uint32_t n) {
    if (n <= 28) return UC_ARM64_REG_X0 + int(n);
    if (n == 29) return UC_ARM64_REG_X29;
    if (n == 30) return UC_ARM64_REG_X30;
    return UC_ARM64_REG_SP;
}

uint32_t ucPermissions(uint64_t flags) {
    uint32_t p = 0;
    if (flags & memoryRead) p |= UC_PROT_READ;
    if (flags & memoryWrite) p |= UC_PROT_WRITE;
    if (flags & memoryExecute) p |= UC_PROT_EXEC;
    return p;
}

Status createEngine(VM& vm, VCPUState& v) {
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &v.uc) != UC_ERR_OK) return Status::error;
    int model = UC_CPU_ARM64_MAX;
    uc_ctl_set_cpu_model(v.uc, model);
    uc_ctl(v.uc, UC_CTL_WRITE(UC_CTL_TCG_BUFFER_SIZE, 1), tcgBufferSize);
    uc_ctl_exits_enable(v.uc);
    for (const Mapping& m : vm.mappings)
        if (uc_mem_map_ptr(v.uc, m.guest, m.size, ucPermissions(m.flags), m.host) != UC_ERR_OK) return Status::error;
    if (vm.gic) mapGIC(v.uc, *vm.gic);

    // Non-secure EL1 under an EL2 that routes HVC and SMC to us and traps the PMU.
    writeCP(v.uc, enc(3, 6, 1, 1, 0), 0x531);                    // SCR_EL3: NS, SMD off, HCE, RW
    writeCP(v.uc, enc(3, 4, 1, 1, 0), uint64_t(1) << 31);        // HCR_EL2: RW
    writeCP(v.uc, enc(3, 4, 1, 1, 1), mdcrTrapPMU);              // MDCR_EL2
    writeCP(v.uc, enc(3, 4, 14, 1, 0), 3);                       // CNTHCTL_EL2: EL1 counter access
    uint64_t pstate = 0x3C5;
    uc_reg_write(v.uc, UC_ARM64_REG_PSTATE, &pstate);
    v.cpu = coreCPU(v.uc);  // exists once the engine has been used
    if (!v.cpu) return Status::error;
    hideTrappedFeatures(v);

    uc_hook hook;
    auto add = [&](int type, void* callback, uint64_t begin = 1, uint64_t end = 0) {
        return uc_hook_add(v.uc, &hook, type, callback, &v, begin, end) == UC_ERR_OK;
    };
    bool ok = add(UC_HOOK_BLOCK, reinterpret_cast<void*>(blockHook)) &&
              add(UC_HOOK_INTR, reinterpret_cast<void*>(interruptHook)) &&
              add(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(faultHook));
    ok = ok && uc_hook_add(v.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(mrsHook), &v, 1, 0, UC_ARM64_INS_MRS) == UC_ERR_OK;
    ok = ok && uc_hook_add(v.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(msrHook), &v, 1, 0, UC_ARM64_INS_MSR) == UC_ERR_OK;
    ok = ok && uc_hook_add(v.uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(sysHook), &v, 1, 0, UC_ARM64_INS_SYS) == UC_ERR_OK;
    return ok ? Status::success : Status::error;
}

}  // namespace layer

using namespace layer;

Status vcpuRun(VCPU vcpu) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        VM& vm = *v.vm;
        v.exit = VCPUExit{};
        for (;;) {
            v.stop = Stop::none;
            v.faulted = false;
            v.sysTrapPending = false;
            uc_err result;
            {
                Ticket ticket(vm);
                applyInvalidations(v);
                if (v.attention.fetch_and(~uint32_t(kick)) & kick) {
                    v.exit.reason = ExitReason::canceled;
                    return Status::success;
                }
                v.attention.fetch_and(~uint32_t(timer));
                if (evaluateTimers(v)) {
                    v.exit.reason = ExitReason::vtimerActivated;
                    return Status::success;
                }
                v.attention.fetch_or(irq);  // the first block applies the IRQ line
                v.slice = 0;
                v.lastBlock = none;
                v.running.store(true);
                result = uc_emu_start(v.uc, readReg(v.uc, UC_ARM64_REG_PC), 0, 0, 0);
                v.running.store(false);
            }
            switch (v.stop) {
            case Stop::kick:
                v.attention.fetch_and(~uint32_t(kick));
                v.exit.reason = ExitReason::canceled;
                return Status::success;
            case Stop::yield:
            case Stop::flush:
                continue;
            case Stop::exit:
                return Status::success;
            case Stop::none:
                break;
            }
            if (result != UC_ERR_OK) {
                if (!v.faulted) return Status::error;
                if (v.faultFetch) {
                    setException(v, uint64_t(ecInstructionAbort) << 26 | il | v.faultStatus, v.faultAddress, v.faultAddress);
                    return Status::success;
                }
                buildDataAbort(v);
                return Status::success;
            }
            // The core ended the run by itself: WFI (or WFE) with nothing pending. Report it at the
            // instruction, as the owner steps over it.
            uint64_t pc = readReg(v.uc, UC_ARM64_REG_PC);
            uint32_t word = 0;
            fetchWord(v, pc - 4, word);
            if (word == wfiWord || word == wfeWord) {
                pc -= 4;
                uc_reg_write(v.uc, UC_ARM64_REG_PC, &pc);
                setException(v, uint64_t(ecWFx) << 26 | il | (word == wfeWord ? 1 : 0));
                return Status::success;
            }
            v.exit.reason = ExitReason::canceled;
            return Status::success;
        }
    });
}

Status vcpuSetTrapDebugExceptions(VCPU vcpu, bool trap) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        v.trapDebug = trap;
        updateBreakpoints(v);
        return Status::success;
    });
}

Status vcpuGetTrapDebugExceptions(VCPU vcpu, bool& trap) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        trap = v.trapDebug;
        return Status::success;
    });
}

}  // namespace hypervisor
