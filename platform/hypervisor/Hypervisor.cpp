// The hypervisor layer on unicorn. Each vCPU is one unicorn engine sharing the caller's guest
// memory. Guest execution is serialised: one engine runs at a time (a ticket handed over at block
// boundaries), which keeps exclusives atomic and lets the layer change every engine's memory map
// or flush its translations while no other engine is inside a run. Nothing ever stops an engine
// from outside: other threads set a vCPU's attention bits, and its block hook acts on them.
#include "platform/hypervisor/Hypervisor.h"

#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/AccessDecoder.h"
#include "platform/hypervisor/GIC.h"
#include "platform/hypervisor/GICModel.h"
#include "platform/hypervisor/UnicornCore.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hypervisor {

namespace {

// The registers this layer reads and writes through the core. Anything else is refused before it
// reaches the core, whose register tables assert on some encodings (identifiers can come from
// saved files).
constexpr SystemRegister listedRegisters[] = {
    SystemRegister::MIDR_EL1,
    SystemRegister::MPIDR_EL1,
    SystemRegister::ID_AA64PFR0_EL1,
    SystemRegister::ID_AA64PFR1_EL1,
    SystemRegister::ID_AA64DFR0_EL1,
    SystemRegister::ID_AA64DFR1_EL1,
    SystemRegister::ID_AA64ISAR0_EL1,
    SystemRegister::ID_AA64ISAR1_EL1,
    SystemRegister::ID_AA64MMFR0_EL1,
    SystemRegister::ID_AA64MMFR1_EL1,
    SystemRegister::ID_AA64MMFR2_EL1,
    SystemRegister::SCTLR_EL1,
    SystemRegister::ACTLR_EL1,
    SystemRegister::CPACR_EL1,
    SystemRegister::TTBR0_EL1,
    SystemRegister::TTBR1_EL1,
    SystemRegister::TCR_EL1,
    SystemRegister::APIAKEYLO_EL1,
    SystemRegister::APIAKEYHI_EL1,
    SystemRegister::APIBKEYLO_EL1,
    SystemRegister::APIBKEYHI_EL1,
    SystemRegister::APDAKEYLO_EL1,
    SystemRegister::APDAKEYHI_EL1,
    SystemRegister::APDBKEYLO_EL1,
    SystemRegister::APDBKEYHI_EL1,
    SystemRegister::APGAKEYLO_EL1,
    SystemRegister::APGAKEYHI_EL1,
    SystemRegister::SPSR_EL1,
    SystemRegister::ELR_EL1,
    SystemRegister::SP_EL0,
    SystemRegister::SP_EL1,
    SystemRegister::AFSR0_EL1,
    SystemRegister::AFSR1_EL1,
    SystemRegister::ESR_EL1,
    SystemRegister::FAR_EL1,
    SystemRegister::PAR_EL1,
    SystemRegister::MAIR_EL1,
    SystemRegister::AMAIR_EL1,
    SystemRegister::VBAR_EL1,
    SystemRegister::CONTEXTIDR_EL1,
    SystemRegister::TPIDR_EL1,
    SystemRegister::CNTKCTL_EL1,
    SystemRegister::CSSELR_EL1,
    SystemRegister::TPIDR_EL0,
    SystemRegister::TPIDRRO_EL0,
    SystemRegister::CNTP_CTL_EL0,
    SystemRegister::CNTP_CVAL_EL0,
    SystemRegister::CNTV_CTL_EL0,
    SystemRegister::CNTV_CVAL_EL0,
    SystemRegister::MDCCINT_EL1,
    SystemRegister::MDSCR_EL1,
    SystemRegister::DBGBVR0_EL1,
    SystemRegister::DBGBCR0_EL1,
    SystemRegister::DBGWVR0_EL1,
    SystemRegister::DBGWCR0_EL1,
    SystemRegister::DBGBVR1_EL1,
    SystemRegister::DBGBCR1_EL1,
    SystemRegister::DBGWVR1_EL1,
    SystemRegister::DBGWCR1_EL1,
    SystemRegister::DBGBVR2_EL1,
    SystemRegister::DBGBCR2_EL1,
    SystemRegister::DBGWVR2_EL1,
    SystemRegister::DBGWCR2_EL1,
    SystemRegister::DBGBVR3_EL1,
    SystemRegister::DBGBCR3_EL1,
    SystemRegister::DBGWVR3_EL1,
    SystemRegister::DBGWCR3_EL1,
    SystemRegister::DBGBVR4_EL1,
    SystemRegister::DBGBCR4_EL1,
    SystemRegister::DBGWVR4_EL1,
    SystemRegister::DBGWCR4_EL1,
    SystemRegister::DBGBVR5_EL1,
    SystemRegister::DBGBCR5_EL1,
    SystemRegister::DBGWVR5_EL1,
    SystemRegister::DBGWCR5_EL1,
    SystemRegister::DBGBVR6_EL1,
    SystemRegister::DBGBCR6_EL1,
    SystemRegister::DBGWVR6_EL1,
    SystemRegister::DBGWCR6_EL1,
    SystemRegister::DBGBVR7_EL1,
    SystemRegister::DBGBCR7_EL1,
    SystemRegister::DBGWVR7_EL1,
    SystemRegister::DBGWCR7_EL1,
    SystemRegister::DBGBVR8_EL1,
    SystemRegister::DBGBCR8_EL1,
    SystemRegister::DBGWVR8_EL1,
    SystemRegister::DBGWCR8_EL1,
    SystemRegister::DBGBVR9_EL1,
    SystemRegister::DBGBCR9_EL1,
    SystemRegister::DBGWVR9_EL1,
    SystemRegister::DBGWCR9_EL1,
    SystemRegister::DBGBVR10_EL1,
    SystemRegister::DBGBCR10_EL1,
    SystemRegister::DBGWVR10_EL1,
    SystemRegister::DBGWCR10_EL1,
    SystemRegister::DBGBVR11_EL1,
    SystemRegister::DBGBCR11_EL1,
    SystemRegister::DBGWVR11_EL1,
    SystemRegister::DBGWCR11_EL1,
    SystemRegister::DBGBVR12_EL1,
    SystemRegister::DBGBCR12_EL1,
    SystemRegister::DBGWVR12_EL1,
    SystemRegister::DBGWCR12_EL1,
    SystemRegister::DBGBVR13_EL1,
    SystemRegister::DBGBCR13_EL1,
    SystemRegister::DBGWVR13_EL1,
    SystemRegister::DBGWCR13_EL1,
    SystemRegister::DBGBVR14_EL1,
    SystemRegister::DBGBCR14_EL1,
    SystemRegister::DBGWVR14_EL1,
    SystemRegister::DBGWCR14_EL1,
    SystemRegister::DBGBVR15_EL1,
    SystemRegister::DBGBCR15_EL1,
    SystemRegister::DBGWVR15_EL1,
    SystemRegister::DBGWCR15_EL1,
};

bool isListed(uint16_t encoding) {
    for (SystemRegister reg : listedRegisters)
        if (static_cast<uint16_t>(reg) == encoding) return true;
    return false;
}

// Registers whose raw state the core cannot read back (it asserts): the layer keeps what the
// owner wrote, so that a save and restore carries them.
bool heldByLayer(uint16_t encoding) {
    return encoding == static_cast<uint16_t>(SystemRegister::MDCCINT_EL1);
}

constexpr uint32_t maximumVCPUs = 64;
constexpr uint32_t maximumIPABits = 40;
constexpr uint64_t pageSize = 0x1000;
constexpr uint32_t sliceBlocks = 20000;  // blocks a vCPU runs before it hands over to a waiter
constexpr uint64_t none = ~uint64_t(0);

enum Attention : uint32_t { kick = 1, timer = 2, irq = 4, flush = 8, lines = 16, tlb = 32 };
constexpr uint32_t tcgBufferSize = 128u << 20;  // smaller than unicorn's 1 GiB: a full flush then costs ms, not 0.3 s
constexpr size_t maximumPendingLines = 64;

enum class Stop { none, kick, yield, exit, flush };

constexpr uint32_t ecWFx = 0x01, ecHVC = 0x16, ecSMC = 0x17, ecSysReg = 0x18, ecInstructionAbort = 0x20,
                   ecDataAbort = 0x24, ecBreakpointLower = 0x30;
constexpr uint64_t mdcrTrapPMU = (1u << 6) | (1u << 5);  // TPM, TPMCR
constexpr uint64_t il = uint64_t(1) << 25;
constexpr uint32_t wfiWord = 0xD503207F, wfeWord = 0xD503205F;

constexpr uint16_t enc(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
    return systemRegisterEncoding(op0, op1, crn, crm, op2);
}
enum CounterRegister : uint16_t {
    CNTFRQ = enc(3, 3, 14, 0, 0), CNTPCT = enc(3, 3, 14, 0, 1), CNTVCT = enc(3, 3, 14, 0, 2),
    CNTPCTSS = enc(3, 3, 14, 0, 5), CNTVCTSS = enc(3, 3, 14, 0, 6),
    CNTP_TVAL = enc(3, 3, 14, 2, 0), CNTP_CTL = enc(3, 3, 14, 2, 1), CNTP_CVAL = enc(3, 3, 14, 2, 2),
    CNTV_TVAL = enc(3, 3, 14, 3, 0), CNTV_CTL = enc(3, 3, 14, 3, 1), CNTV_CVAL = enc(3, 3, 14, 3, 2),
};

// Registers whose guest accesses exit to the host (EC 0x18): the performance monitors.
bool trapsToHost(unsigned op0, unsigned op1, unsigned crn, unsigned crm) {
    if (op0 != 3) return false;
    if (crn == 9 && crm >= 12 && crm <= 14 && (op1 == 3 || op1 == 0)) return true;  // PMCR.., PMINTEN..
    if (crn == 14 && crm >= 8 && op1 == 3) return true;                               // PMEVCNTR, PMEVTYPER
    return false;
}

struct Mapping {
    uint64_t guest;
    uint64_t size;
    uint8_t* host;
    uint64_t flags;
};

struct GuestTimer {
    uint64_t ctl = 0;
    uint64_t cval = 0;
};

struct VM;

struct VCPUState {
    uint32_t index = 0;
    std::thread::id owner;
    uc_engine* uc = nullptr;
    void* cpu = nullptr;
    VM* vm = nullptr;
    VCPUExit exit;
    std::atomic<uint32_t> attention{0};
    std::atomic<uint64_t> deadline{none};  // host ticks at which a timer needs looking at
    std::atomic<bool> running{false};

    uint64_t vtimerOffset = 0;
    bool vtimerMasked = false;
    bool vtimerSignalled = false;  // the exit for the current assertion was taken
    GuestTimer vtimer, ptimer;
    bool trapDebug = false;
    uint64_t mpidr = 0;
    std::map<uint16_t, uint64_t> idOverrides;
    std::map<uint16_t, uint64_t> heldRegisters;  // saved state the core cannot give back (see below)

    Stop stop = Stop::none;
    uint32_t slice = 0;
    bool faulted = false, faultWrite = false, faultFetch = false;
    uint64_t faultAddress = 0;
    uint32_t faultStatus = 0;
    bool sysTrapPending = false;
    uint64_t sysTrapPC = 0;
    uint64_t lastBlock = none;  // start of the block running now (PC is stale inside chained blocks)
    std::vector<uc_hook> breakpointHooks;
    std::vector<uint64_t> breakpointAddresses;
    std::mutex pendingLock;
    std::vector<uint64_t> pendingLines;  // code lines other vCPUs invalidated (IC IVAU)
};

struct VM {
    uint32_t ipaBits = VMConfiguration::defaultIPASize;
    std::mutex lock;  // mappings, vcpus, gic
    std::vector<Mapping> mappings;
    std::array<std::atomic<VCPUState*>, maximumVCPUs> vcpus{};  // by handle; nullptr when free
    std::unique_ptr<GICModel> gic;

    // The execution ticket: one engine inside uc_emu_start at a time, handed over in order.
    std::mutex ticketLock;
    std::condition_variable ticketTurn;
    uint64_t nextTicket = 0, serving = 0;
    std::atomic<uint32_t> waiters{0};

    std::thread timerThread;
    std::mutex timerLock;
    std::condition_variable timerWake;
    bool stopping = false;
};

// Held exclusively by vmCreate/vmDestroy, shared by the calls other threads make at any time
// (kicks, interrupts, GIC register reads), so a VM is never destroyed under one of them.
std::shared_mutex g_lock;
VM* g_vm = nullptr;
thread_local VCPUState* t_current = nullptr;

class Ticket {
public:
    explicit Ticket(VM& vm) : m_vm(vm) {
        std::unique_lock lock(vm.ticketLock);
        uint64_t mine = vm.nextTicket++;
        if (vm.serving != mine) {
            vm.waiters.fetch_add(1);
            vm.ticketTurn.wait(lock, [&] { return vm.serving == mine; });
            vm.waiters.fetch_sub(1);
        }
    }
    ~Ticket() {
        {
            std::lock_guard lock(m_vm.ticketLock);
            ++m_vm.serving;
        }
        m_vm.ticketTurn.notify_all();
    }

private:
    VM& m_vm;
};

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

uint64_t readCP(uc_engine* uc, unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
    uc_arm64_cp_reg r{};
    r.op0 = op0; r.op1 = op1; r.crn = crn; r.crm = crm; r.op2 = op2;
    if (uc_reg_read(uc, UC_ARM64_REG_CP_REG, &r) != UC_ERR_OK) return 0;
    return r.val;
}

bool writeCP(uc_engine* uc, uint16_t encoding, uint64_t value) {
    uc_arm64_cp_reg r{};
    r.op0 = encoding >> 14; r.op1 = (encoding >> 11) & 7; r.crn = (encoding >> 7) & 15; r.crm = (encoding >> 3) & 15;
    r.op2 = encoding & 7; r.val = value;
    return uc_reg_write(uc, UC_ARM64_REG_CP_REG, &r) == UC_ERR_OK;
}

bool readCPEncoded(uc_engine* uc, uint16_t encoding, uint64_t& value) {
    uc_arm64_cp_reg r{};
    r.op0 = encoding >> 14; r.op1 = (encoding >> 11) & 7; r.crn = (encoding >> 7) & 15; r.crm = (encoding >> 3) & 15;
    r.op2 = encoding & 7;
    if (uc_reg_read(uc, UC_ARM64_REG_CP_REG, &r) != UC_ERR_OK) return false;
    value = r.val;
    return true;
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

// ---- timers -------------------------------------------------------------------------------------

void rearmTimerThread(VM& vm) {
    { std::lock_guard guard(vm.timerLock); }
    vm.timerWake.notify_all();
}

// Updates both timers' interrupt lines and the host deadline; true when the virtual timer has
// just fired while unmasked (the vtimerActivated exit, which masks it).
bool evaluateTimers(VCPUState& v) {
    uint64_t now = absoluteTime();
    uint64_t deadline = none;
    bool vtimerExit = false;
    struct { GuestTimer& timer; uint64_t offset; uint32_t ppi; bool isVirtual; } timers[] = {
        {v.vtimer, v.vtimerOffset, 27, true},
        {v.ptimer, 0, 30, false},
    };
    for (auto& t : timers) {
        uint64_t count = now - t.offset;
        bool enabled = t.timer.ctl & 1, masked = t.timer.ctl & 2;
        bool fired = enabled && count >= t.timer.cval;
        bool asserted = fired && !masked;
        if (v.vm->gic) v.vm->gic->setPrivateLevel(v.index, t.ppi, asserted);
        if (enabled && !masked && !fired) deadline = std::min(deadline, t.timer.cval + t.offset);
        if (t.isVirtual) {
            if (asserted && !v.vtimerMasked && !v.vtimerSignalled) {
                vtimerExit = true;
                v.vtimerSignalled = true;
                v.vtimerMasked = true;
            }
            if (!asserted) v.vtimerSignalled = false;
        }
    }
    uint64_t old = v.deadline.exchange(deadline);
    if (deadline < old) rearmTimerThread(*v.vm);
    return vtimerExit;
}

void timerLoop(VM* vm) {
    std::unique_lock lock(vm->timerLock);
    while (!vm->stopping) {
        uint64_t earliest = none;
        uint64_t now = absoluteTime();
        {
            std::lock_guard guard(vm->lock);
            for (VCPUState* v : vm->vcpus) {
                if (!v) continue;
                uint64_t d = v->deadline.load();
                if (d == none) continue;
                if (d <= now) {
                    v->deadline.store(none);
                    v->attention.fetch_or(timer);
                } else {
                    earliest = std::min(earliest, d);
                }
            }
        }
        if (earliest == none) {
            vm->timerWake.wait(lock);
        } else {
            uint64_t ticks = earliest - now;
            auto wait = std::chrono::nanoseconds(ticks / 3 * 125 + (ticks % 3) * 125 / 3 + 1);
            vm->timerWake.wait_for(lock, wait);
        }
    }
}

// ---- hooks --------------------------------------------------------------------------------------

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
        deliverException(v.cpu);
        return;
    case 3:  // instruction abort (or a hardware breakpoint routed to us)
        if (breakpointHit(v, pc)) {
            // The guest runs below the layer, whichever level it was at.
            setException(v, uint64_t(ecBreakpointLower) << 26 | il | 0x22, pc, 0);
            stopWith(v, Stop::exit);
            return;
        }
        deliverException(v.cpu);
        return;
    case 2: case 4: case 7: case 22:  // SVC, data abort, BRK, alignment
        deliverException(v.cpu);
        return;
    default:
        if (intno < 0x10000) deliverException(v.cpu);
        return;
    }
}

bool faultHook(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    v.faulted = true;
    v.faultAddress = address;
    v.faultWrite = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    v.faultFetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    bool permission = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
    v.faultStatus = permission ? 0x0F : 0x07;  // permission / translation fault, level 3
    return false;
}

void writeDestination(uc_engine* uc, uc_arm64_reg reg, uint64_t value) {
    if (reg == UC_ARM64_REG_XZR || reg == UC_ARM64_REG_WZR || reg == UC_ARM64_REG_INVALID) return;
    uc_reg_write(uc, reg, &value);
}

void skipInstruction(uc_engine* uc) {
    uint64_t pc = readReg(uc, UC_ARM64_REG_PC) + 4;
    uc_reg_write(uc, UC_ARM64_REG_PC, &pc);
}

// Counter and timer registers, emulated on the layer's clock. True when handled.
bool counterAccess(VCPUState& v, uint16_t e, bool read, uint64_t& value) {
    uint64_t now = absoluteTime();
    GuestTimer* t = nullptr;
    uint64_t offset = 0;
    switch (e) {
    case CNTFRQ: if (read) value = counterFrequency; return true;
    case CNTPCT: case CNTPCTSS: if (read) value = now; return true;
    case CNTVCT: case CNTVCTSS: if (read) value = now - v.vtimerOffset; return true;
    case CNTV_CTL: case CNTV_CVAL: case CNTV_TVAL: t = &v.vtimer; offset = v.vtimerOffset; break;
    case CNTP_CTL: case CNTP_CVAL: case CNTP_TVAL: t = &v.ptimer; break;
    default: return false;
    }
    uint64_t count = now - offset;
    uint16_t kind = e & 7;  // op2: 0 TVAL, 1 CTL, 2 CVAL
    if (read) {
        if (kind == 1) value = (t->ctl & 3) | ((t->ctl & 1) && count >= t->cval ? 4 : 0);
        else if (kind == 2) value = t->cval;
        else value = uint64_t(uint32_t(t->cval - count));
        return true;
    }
    if (kind == 1) t->ctl = value & 3;
    else if (kind == 2) t->cval = value;
    else t->cval = count + uint64_t(int64_t(int32_t(uint32_t(value))));
    v.attention.fetch_or(timer);
    return true;
}

uint32_t systemRegisterHook(VCPUState& v, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, bool read) {
    uint16_t e = enc(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
    if (GICModel::isICC(e)) {
        // The core does not know these registers: skip the instruction ourselves.
        if (v.vm->gic) {
            uint64_t value = 0;
            if (read) {
                v.vm->gic->readICC(v.index, e, value);
                writeDestination(v.uc, reg, value);
            } else {
                v.vm->gic->writeICC(v.index, e, cp->val);
            }
        } else if (read) {
            writeDestination(v.uc, reg, 0);
        }
        skipInstruction(v.uc);
        return 1;
    }
    uint64_t value = cp->val;
    if (counterAccess(v, e, read, value)) {
        if (read) writeDestination(v.uc, reg, value);
        return 1;
    }
    if (read) {
        if (auto it = v.idOverrides.find(e); it != v.idOverrides.end()) {
            writeDestination(v.uc, reg, it->second);
            return 1;
        }
    }
    if (trapsToHost(cp->op0, cp->op1, cp->crn, cp->crm)) {
        uint64_t el = (readReg(v.uc, UC_ARM64_REG_PSTATE) >> 2) & 3;
        if (el == 1) {
            // The core traps the access to EL2 (MDCR_EL2.TPM); the interrupt hook turns it into an exit.
            v.sysTrapPending = true;
            v.sysTrapPC = readReg(v.uc, UC_ARM64_REG_PC);
        }
    }
    return 0;
}

uint32_t mrsHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    return systemRegisterHook(*static_cast<VCPUState*>(data), reg, cp, true);
}
uint32_t msrHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    return systemRegisterHook(*static_cast<VCPUState*>(data), reg, cp, false);
}

// Cache and TLB maintenance. The core tracks this engine's own code writes, but neither writes
// by other engines nor those the host makes into guest RAM (device DMA): so an instruction-cache
// invalidation drops the named code from every engine, this one included (removing blocks is safe
// while one of them runs; a full flush is not, so this engine does that at its next block). Other
// engines also drop their TLBs at a TLB invalidation.
uint32_t sysHook(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data) {
    auto& v = *static_cast<VCPUState*>(data);
    bool invalidateAll = cp->crn == 7 && cp->op1 == 0 && (cp->crm == 1 || cp->crm == 5) && cp->op2 == 0;  // IC IALLU(IS)
    bool invalidateLine = cp->crn == 7 && cp->op1 == 3 && cp->crm == 5 && cp->op2 == 1;                   // IC IVAU
    bool tlbi = cp->crn == 8 || cp->crn == 9;
    if (!invalidateAll && !invalidateLine && !tlbi) return 0;
    uint64_t line = 0;
    if (invalidateLine) {
        uc_reg_read(uc, reg, &line);
        line &= ~uint64_t(63);
        uc_ctl_remove_cache(uc, line, line + 64);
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
        for (uint64_t line : taken) uc_ctl_remove_cache(v.uc, line, line + 64);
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
    for (uint64_t i = 0; i < 512; ++i) {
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
                uc_reg_write(v.uc, UC_ARM64_REG_PC, &pc);
                uint64_t va = ea + (v.faultAddress - (inside(pa) ? pa : ea));
                setException(v, uint64_t(ecDataAbort) << 26 | il | dataAbortISS(*access, v.faultWrite, v.faultStatus), va,
                             v.faultAddress);
                return;
            }
        }
        if (endsBlock(word)) break;
    }
    // Not found: report without a syndrome; the owner decodes the instruction at PC itself.
    setException(v, uint64_t(ecDataAbort) << 26 | il | (v.faultWrite ? 1u << 6 : 0) | v.faultStatus, v.faultAddress,
                 v.faultAddress);
}

// ---- engines ------------------------------------------------------------------------------------

uint32_t ucPermissions(uint64_t flags) {
    uint32_t p = 0;
    if (flags & memoryRead) p |= UC_PROT_READ;
    if (flags & memoryWrite) p |= UC_PROT_WRITE;
    if (flags & memoryExecute) p |= UC_PROT_EXEC;
    return p;
}

uint64_t gicDistributorRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readDistributor(offset, size);
}
void gicDistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeDistributor(offset, size, value);
}
uint64_t gicRedistributorRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readRedistributor(offset, size);
}
void gicRedistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeRedistributor(offset, size, value);
}
uint64_t gicMSIRead(uc_engine*, uint64_t offset, unsigned size, void* data) {
    return static_cast<GICModel*>(data)->readMSI(offset, size);
}
void gicMSIWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data) {
    static_cast<GICModel*>(data)->writeMSI(offset, size, value);
}

// The redistributor region covers every vCPU the VM can have, so that the guest finds the
// frames of vCPUs created later at the addresses its tables name.
void mapGIC(uc_engine* uc, GICModel& gic) {
    const GICConfiguration& c = gic.configuration();
    if (c.hasDistributor)
        uc_mmio_map(uc, c.distributorBase, GICModel::distributorSize, gicDistributorRead, &gic, gicDistributorWrite, &gic);
    if (c.hasRedistributor)
        uc_mmio_map(uc, c.redistributorBase, GICModel::redistributorSize * maximumVCPUs, gicRedistributorRead, &gic,
                    gicRedistributorWrite, &gic);
    if (c.hasMSIRegion) uc_mmio_map(uc, c.msiRegionBase, GICModel::msiFrameSize, gicMSIRead, &gic, gicMSIWrite, &gic);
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

VCPUState* ownVCPU(VCPU handle, Status& status) {
    VM* vm = g_vm;
    if (!vm) {
        status = Status::noDevice;
        return nullptr;
    }
    VCPUState* v = nullptr;
    {
        std::lock_guard guard(vm->lock);
        if (handle < maximumVCPUs) v = vm->vcpus[handle];
    }
    if (!v) {
        status = Status::badArgument;
        return nullptr;
    }
    if (v->owner != std::this_thread::get_id()) {
        status = Status::denied;
        return nullptr;
    }
    status = Status::success;
    return v;
}

// Applies a change to every engine's memory map while none of them runs.
template <class Change>
Status changeEveryEngine(VM& vm, Change change) {
    Ticket ticket(vm);
    std::lock_guard guard(vm.lock);
    for (VCPUState* v : vm.vcpus)
        if (v && !change(v->uc)) return Status::error;
    return Status::success;
}

}  // namespace

// ---- virtual machine ----------------------------------------------------------------------------

Status VMConfiguration::maximumIPASize(uint32_t& bits) {
    bits = maximumIPABits;
    return Status::success;
}

Status vmCreate(const VMConfiguration* configuration) {
    static const std::string problem = checkCore();
    if (!problem.empty()) throw std::runtime_error(problem);
    std::lock_guard guard(g_lock);
    if (g_vm) return Status::busy;
    uint32_t bits = VMConfiguration::defaultIPASize;
    if (configuration) {
        if (configuration->ipaSize) bits = configuration->ipaSize;
        if (bits < 32 || bits > maximumIPABits) return Status::badArgument;
        if (configuration->granule != Granule::size4KB && configuration->granule != Granule::size16KB)
            return Status::badArgument;
    }
    auto* vm = new VM;
    vm->ipaBits = bits;
    vm->timerThread = std::thread(timerLoop, vm);
    g_vm = vm;
    return Status::success;
}

Status vmDestroy() {
    std::lock_guard guard(g_lock);
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    {
        std::lock_guard vmGuard(vm->lock);
        for (VCPUState* v : vm->vcpus)
            if (v) return Status::busy;
    }
    {
        std::lock_guard timerGuard(vm->timerLock);
        vm->stopping = true;
    }
    vm->timerWake.notify_all();
    vm->timerThread.join();
    g_vm = nullptr;
    delete vm;
    return Status::success;
}

Status vmMaximumVCPUCount(uint32_t& count) {
    count = maximumVCPUs;
    return Status::success;
}

Status vmMap(void* host, uint64_t guestAddress, size_t size, uint64_t flags) {
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    if (!host || size == 0 || (reinterpret_cast<uintptr_t>(host) | guestAddress | size) & (pageSize - 1))
        return Status::badArgument;
    if (guestAddress >> vm->ipaBits || (guestAddress + size - 1) >> vm->ipaBits || guestAddress + size < guestAddress)
        return Status::badArgument;
    if (flags & ~uint64_t(memoryRead | memoryWrite | memoryExecute)) return Status::badArgument;
    {
        std::lock_guard guard(vm->lock);
        for (const Mapping& m : vm->mappings)
            if (guestAddress < m.guest + m.size && m.guest < guestAddress + size) return Status::badArgument;
    }
    Mapping mapping{guestAddress, size, static_cast<uint8_t*>(host), flags};
    Status status = changeEveryEngine(*vm, [&](uc_engine* uc) {
        return uc_mem_map_ptr(uc, guestAddress, size, ucPermissions(flags), host) == UC_ERR_OK;
    });
    if (status != Status::success) return status;
    std::lock_guard guard(vm->lock);
    vm->mappings.push_back(mapping);
    return Status::success;
}

Status vmUnmap(uint64_t guestAddress, size_t size) {
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    if (size == 0 || (guestAddress | size) & (pageSize - 1)) return Status::badArgument;
    {
        // Every page of the range must be mapped.
        std::lock_guard guard(vm->lock);
        uint64_t covered = 0;
        for (const Mapping& m : vm->mappings) {
            uint64_t from = std::max(m.guest, guestAddress), to = std::min(m.guest + m.size, guestAddress + size);
            if (from < to) covered += to - from;
        }
        if (covered != size) return Status::badArgument;
    }
    Status status = changeEveryEngine(*vm, [&](uc_engine* uc) { return uc_mem_unmap(uc, guestAddress, size) == UC_ERR_OK; });
    if (status != Status::success) return status;
    std::lock_guard guard(vm->lock);
    std::vector<Mapping> kept;
    for (const Mapping& m : vm->mappings) {
        uint64_t end = m.guest + m.size, cutEnd = guestAddress + size;
        if (cutEnd <= m.guest || end <= guestAddress) {
            kept.push_back(m);
            continue;
        }
        if (m.guest < guestAddress) kept.push_back({m.guest, guestAddress - m.guest, m.host, m.flags});
        if (cutEnd < end) kept.push_back({cutEnd, end - cutEnd, m.host + (cutEnd - m.guest), m.flags});
    }
    vm->mappings = std::move(kept);
    return Status::success;
}

// ---- vCPUs --------------------------------------------------------------------------------------

Status vcpuCreate(VCPU& vcpu, VCPUExit*& exit) {
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    auto v = std::make_unique<VCPUState>();
    v->vm = vm;
    v->owner = std::this_thread::get_id();
    Ticket ticket(*vm);
    uint32_t slot;
    {
        std::lock_guard guard(vm->lock);
        slot = 0;
        while (slot < maximumVCPUs && vm->vcpus[slot]) ++slot;
        if (slot >= maximumVCPUs) return Status::noResources;
    }
    v->index = slot;
    v->mpidr = 0x80000000ull | ((slot >> 3) << 8) | (slot & 7);
    if (Status s = createEngine(*vm, *v); s != Status::success) {
        if (v->uc) uc_close(v->uc);
        return s;
    }
    writeCP(v->uc, enc(3, 4, 0, 0, 5), v->mpidr);  // VMPIDR_EL2: what MPIDR_EL1 reads at EL1
    {
        std::lock_guard guard(vm->lock);
        vm->vcpus[slot] = v.get();
        if (vm->gic) {
            vm->gic->addCPU(slot);
            vm->gic->setAffinity(slot, v->mpidr);
        }
    }
    t_current = v.get();
    vcpu = slot;
    exit = &v->exit;
    v.release();
    return Status::success;
}

Status vcpuDestroy(VCPU vcpu) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    VM* vm = v->vm;
    {
        Ticket ticket(*vm);
        std::lock_guard guard(vm->lock);
        vm->vcpus[vcpu] = nullptr;
        if (vm->gic) vm->gic->removeCPU(v->index);
    }
    uc_close(v->uc);
    if (t_current == v) t_current = nullptr;
    delete v;
    return Status::success;
}

Status vcpuRun(VCPU vcpu) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    VM& vm = *v->vm;
    v->exit = VCPUExit{};
    for (;;) {
        v->stop = Stop::none;
        v->faulted = false;
        v->sysTrapPending = false;
        uc_err result;
        {
            Ticket ticket(vm);
            applyInvalidations(*v);
            if (v->attention.fetch_and(~uint32_t(kick)) & kick) {
                v->exit.reason = ExitReason::canceled;
                return Status::success;
            }
            v->attention.fetch_and(~uint32_t(timer));
            if (evaluateTimers(*v)) {
                v->exit.reason = ExitReason::vtimerActivated;
                return Status::success;
            }
            v->attention.fetch_or(irq);  // the first block applies the IRQ line
            v->slice = 0;
            v->lastBlock = none;
            v->running.store(true);
            result = uc_emu_start(v->uc, readReg(v->uc, UC_ARM64_REG_PC), 0, 0, 0);
            v->running.store(false);
        }
        switch (v->stop) {
        case Stop::kick:
            v->attention.fetch_and(~uint32_t(kick));
            v->exit.reason = ExitReason::canceled;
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
            if (!v->faulted) return Status::error;
            if (v->faultFetch) {
                setException(*v, uint64_t(ecInstructionAbort) << 26 | il | v->faultStatus, v->faultAddress, v->faultAddress);
                return Status::success;
            }
            buildDataAbort(*v);
            return Status::success;
        }
        // The core ended the run by itself: WFI (or WFE) with nothing pending. Report it at the
        // instruction, as the owner steps over it.
        uint64_t pc = readReg(v->uc, UC_ARM64_REG_PC);
        uint32_t word = 0;
        fetchWord(*v, pc - 4, word);
        if (word == wfiWord || word == wfeWord) {
            pc -= 4;
            uc_reg_write(v->uc, UC_ARM64_REG_PC, &pc);
            setException(*v, uint64_t(ecWFx) << 26 | il | (word == wfeWord ? 1 : 0));
            return Status::success;
        }
        v->exit.reason = ExitReason::canceled;
        return Status::success;
    }
}

Status vcpusExit(const VCPU* vcpus, uint32_t count) {
    std::shared_lock alive(g_lock);
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    if (count && !vcpus) return Status::badArgument;
    std::lock_guard guard(vm->lock);
    for (uint32_t i = 0; i < count; ++i)
        if (vcpus[i] >= maximumVCPUs || !vm->vcpus[vcpus[i]]) return Status::badArgument;
    for (uint32_t i = 0; i < count; ++i) vm->vcpus[vcpus[i]].load()->attention.fetch_or(kick);
    return Status::success;
}

Status vcpuGetReg(VCPU vcpu, Reg reg, uint64_t& value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    uint32_t n = static_cast<uint32_t>(reg);
    int id;
    if (n <= 30) id = xRegisterId(n);
    else if (reg == Reg::pc) id = UC_ARM64_REG_PC;
    else if (reg == Reg::fpcr) id = UC_ARM64_REG_FPCR;
    else if (reg == Reg::fpsr) id = UC_ARM64_REG_FPSR;
    else if (reg == Reg::cpsr) id = UC_ARM64_REG_PSTATE;
    else return Status::badArgument;
    value = 0;
    return uc_reg_read(v->uc, id, &value) == UC_ERR_OK ? Status::success : Status::error;
}

Status vcpuSetReg(VCPU vcpu, Reg reg, uint64_t value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    uint32_t n = static_cast<uint32_t>(reg);
    int id;
    if (n <= 30) id = xRegisterId(n);
    else if (reg == Reg::pc) id = UC_ARM64_REG_PC;
    else if (reg == Reg::fpcr) id = UC_ARM64_REG_FPCR;
    else if (reg == Reg::fpsr) id = UC_ARM64_REG_FPSR;
    else if (reg == Reg::cpsr) id = UC_ARM64_REG_PSTATE;
    else return Status::badArgument;
    return uc_reg_write(v->uc, id, &value) == UC_ERR_OK ? Status::success : Status::error;
}

Status vcpuGetSIMDReg(VCPU vcpu, uint32_t index, SIMDValue& value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    if (index > 31) return Status::badArgument;
    uint8_t bytes[16] = {};
    if (uc_reg_read(v->uc, UC_ARM64_REG_Q0 + int(index), bytes) != UC_ERR_OK) return Status::error;
    std::memcpy(value.data(), bytes, 16);
    return Status::success;
}

Status vcpuSetSIMDReg(VCPU vcpu, uint32_t index, const SIMDValue& value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    if (index > 31) return Status::badArgument;
    uint8_t bytes[16];
    std::memcpy(bytes, value.data(), 16);
    return uc_reg_write(v->uc, UC_ARM64_REG_Q0 + int(index), bytes) == UC_ERR_OK ? Status::success : Status::error;
}

Status vcpuGetSysReg(VCPU vcpu, SystemRegister reg, uint64_t& value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    uint16_t e = static_cast<uint16_t>(reg);
    if (e == static_cast<uint16_t>(SystemRegister::MPIDR_EL1)) {
        value = v->mpidr;
        return Status::success;
    }
    if (auto it = v->idOverrides.find(e); it != v->idOverrides.end()) {
        value = it->second;
        return Status::success;
    }
    if (counterAccess(*v, e, true, value)) return Status::success;
    if (heldByLayer(e)) {
        auto it = v->heldRegisters.find(e);
        value = it == v->heldRegisters.end() ? 0 : it->second;
        return Status::success;
    }
    if (reg == SystemRegister::SP_EL0) return uc_reg_read(v->uc, UC_ARM64_REG_SP_EL0, &value) == UC_ERR_OK ? Status::success : Status::error;
    if (reg == SystemRegister::SP_EL1) return uc_reg_read(v->uc, UC_ARM64_REG_SP_EL1, &value) == UC_ERR_OK ? Status::success : Status::error;
    if (!isListed(e)) return Status::unsupported;
    return readCPEncoded(v->uc, e, value) ? Status::success : Status::unsupported;
}

Status vcpuSetSysReg(VCPU vcpu, SystemRegister reg, uint64_t value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    uint16_t e = static_cast<uint16_t>(reg);
    if (reg == SystemRegister::MPIDR_EL1) {
        v->mpidr = value;
        writeCP(v->uc, enc(3, 4, 0, 0, 5), value);
        if (v->vm->gic) v->vm->gic->setAffinity(v->index, value);
        return Status::success;
    }
    // Identification registers are fixed in the core; the guest reads what the owner set.
    if ((e >> 7) == (enc(3, 0, 0, 0, 0) >> 7) && (e & 0x3F) >= (4 << 3)) {
        v->idOverrides[e] = value;
        return Status::success;
    }
    uint64_t copy = value;
    if (counterAccess(*v, e, false, copy)) return Status::success;
    if (heldByLayer(e)) {
        v->heldRegisters[e] = value;
        return Status::success;
    }
    if (reg == SystemRegister::SP_EL0) return uc_reg_write(v->uc, UC_ARM64_REG_SP_EL0, &value) == UC_ERR_OK ? Status::success : Status::error;
    if (reg == SystemRegister::SP_EL1) return uc_reg_write(v->uc, UC_ARM64_REG_SP_EL1, &value) == UC_ERR_OK ? Status::success : Status::error;
    if (!isListed(e) || !writeCP(v->uc, e, value)) return Status::unsupported;
    if ((e >> 14) == 2 && (reg == SystemRegister::MDSCR_EL1 || (e & 6) == 4)) updateBreakpoints(*v);  // DBGBVR/DBGBCR
    return Status::success;
}

Status vcpuGetVTimerOffset(VCPU vcpu, uint64_t& offset) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    offset = v->vtimerOffset;
    return Status::success;
}

Status vcpuSetVTimerOffset(VCPU vcpu, uint64_t offset) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    v->vtimerOffset = offset;
    v->attention.fetch_or(timer);
    return Status::success;
}

Status vcpuGetVTimerMask(VCPU vcpu, bool& masked) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    masked = v->vtimerMasked;
    return Status::success;
}

Status vcpuSetVTimerMask(VCPU vcpu, bool masked) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    v->vtimerMasked = masked;
    v->attention.fetch_or(timer);
    return Status::success;
}

Status vcpuSetTrapDebugExceptions(VCPU vcpu, bool trap) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    v->trapDebug = trap;
    updateBreakpoints(*v);
    return Status::success;
}

Status vcpuGetTrapDebugExceptions(VCPU vcpu, bool& trap) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    trap = v->trapDebug;
    return Status::success;
}

// ---- GIC ----------------------------------------------------------------------------------------

Status GICConfiguration::setDistributorBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    distributorBase = address;
    hasDistributor = true;
    return Status::success;
}

Status GICConfiguration::setRedistributorBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    redistributorBase = address;
    hasRedistributor = true;
    return Status::success;
}

Status GICConfiguration::setMSIRegionBase(uint64_t address) {
    if (address & 0xFFFF) return Status::badArgument;
    msiRegionBase = address;
    hasMSIRegion = true;
    return Status::success;
}

Status GICConfiguration::setMSIInterruptRange(uint32_t base, uint32_t count) {
    if (base < 32 || count == 0 || base >= GICModel::interruptCount || count > GICModel::interruptCount - base)
        return Status::badArgument;
    msiBase = base;
    msiCount = count;
    return Status::success;
}

Status gicCreate(const GICConfiguration& configuration) {
    VM* vm = g_vm;
    if (!vm) return Status::noDevice;
    if (!configuration.hasDistributor || !configuration.hasRedistributor) return Status::badArgument;
    if (configuration.hasMSIRegion && configuration.msiCount == 0) return Status::badArgument;
    Ticket ticket(*vm);
    std::lock_guard guard(vm->lock);
    if (vm->gic) return Status::busy;
    for (VCPUState* v : vm->vcpus)
        if (v) return Status::illegalGuestState;  // before any vCPU, as on the platform
    vm->gic = std::make_unique<GICModel>(configuration, [vm](uint32_t cpu) {
        // Called with the model's lock held; vm->vcpus only changes under the ticket.
        if (cpu < maximumVCPUs)
            if (VCPUState* v = vm->vcpus[cpu].load()) v->attention.fetch_or(irq);
    });
    return Status::success;
}

Status gicGetDistributorSize(size_t& size) {
    size = GICModel::distributorSize;
    return Status::success;
}

Status gicGetRedistributorSize(size_t& size) {
    size = GICModel::redistributorSize;
    return Status::success;
}

Status gicGetMSIRegionSize(size_t& size) {
    size = GICModel::msiFrameSize;
    return Status::success;
}

Status gicGetSPIInterruptRange(uint32_t& base, uint32_t& count) {
    base = 32;
    count = GICModel::spiCount;
    return Status::success;
}

namespace {
GICModel* currentGIC() {
    VM* vm = g_vm;
    return vm ? vm->gic.get() : nullptr;
}
}  // namespace

Status gicSetSPI(uint32_t intid, bool level) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    return gic ? gic->setSPI(intid, level) : Status::noDevice;
}

Status gicSendMSI(uint64_t address, uint32_t intid) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    return gic ? gic->sendMSI(address, intid) : Status::noDevice;
}

Status gicGetDistributorReg(uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::distributorSize) return Status::badArgument;
    value = gic->readDistributor(offset, offset >= 0x6000 && offset < 0x8000 ? 8 : 4);
    return Status::success;
}

Status gicGetRedistributorReg(VCPU vcpu, uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::redistributorSize) return Status::badArgument;
    VM* vm = g_vm;
    uint32_t index;
    {
        std::lock_guard guard(vm->lock);
        if (vcpu >= maximumVCPUs || !vm->vcpus[vcpu]) return Status::badArgument;
        index = vm->vcpus[vcpu].load()->index;
    }
    value = gic->readRedistributor(uint64_t(index) * GICModel::redistributorSize + offset, offset == 0x8 ? 8 : 4);
    return Status::success;
}

Status gicGetMSIReg(uint32_t offset, uint64_t& value) {
    std::shared_lock alive(g_lock);
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (offset >= GICModel::msiFrameSize) return Status::badArgument;
    value = gic->readMSI(offset, 4);
    return Status::success;
}

Status gicGetICCReg(VCPU vcpu, ICCRegister reg, uint64_t& value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    if (!v->vm->gic) return Status::noDevice;
    return v->vm->gic->readICC(v->index, static_cast<uint16_t>(reg), value) ? Status::success : Status::badArgument;
}

Status gicSetICCReg(VCPU vcpu, ICCRegister reg, uint64_t value) {
    Status status;
    VCPUState* v = ownVCPU(vcpu, status);
    if (!v) return status;
    if (!v->vm->gic) return Status::noDevice;
    return v->vm->gic->writeICC(v->index, static_cast<uint16_t>(reg), value) ? Status::success : Status::badArgument;
}

Status GICState::getSize(size_t& size) const {
    size = bytes.size();
    return Status::success;
}

Status GICState::getData(void* data) const {
    if (!data) return Status::badArgument;
    std::memcpy(data, bytes.data(), bytes.size());
    return Status::success;
}

std::unique_ptr<GICState> gicStateCreate() {
    GICModel* gic = currentGIC();
    if (!gic) return nullptr;
    auto state = std::make_unique<GICState>();
    state->bytes = gic->saveState();
    return state;
}

Status gicSetState(const void* data, size_t size) {
    GICModel* gic = currentGIC();
    if (!gic) return Status::noDevice;
    if (!data && size) return Status::badArgument;
    return gic->loadState({static_cast<const uint8_t*>(data), size});
}

}  // namespace hypervisor
