#pragma once
// The state the hypervisor layer keeps for its one VM and its vCPUs, shared by the layer's files:
// the calls on VMs and vCPUs (Hypervisor.cpp), the system-register tables (SystemRegisters.cpp),
// the timer thread (TimerThread.cpp), the emulator's hooks and the exits they make
// (EmulatorHooks.cpp) and the GIC's entry points (GICEntryPoints.cpp). Private to the layer.
#include "platform/hypervisor/GICModel.h"
#include "platform/hypervisor/Hypervisor.h"

#include <unicorn/unicorn.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace hypervisor::layer {

constexpr uint32_t maximumVCPUs = 64;
constexpr uint32_t maximumIPABits = 40;
constexpr uint64_t pageSize = 0x1000;
constexpr uint32_t sliceBlocks = 200000;  // blocks a vCPU runs before it hands over to a waiter: a
                                          // handover costs tens of microseconds, so a slice of a tight
                                          // loop must be longer than that; Linux waits in WFE, which
                                          // hands over at once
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
    uint32_t faultSize = 0;  // bytes of the access as the core reported it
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
    std::function<void(uint32_t)> wakeHandler;  // set before vCPUs run (gicSetWakeHandler)

    // The execution ticket: one engine inside uc_emu_start at a time, handed over in order.
    std::mutex ticketLock;
    std::condition_variable ticketTurn;
    uint64_t nextTicket = 0;
    std::atomic<uint64_t> serving{0};
    std::atomic<uint32_t> waiters{0};

    std::thread timerThread;
    std::mutex timerLock;
    std::condition_variable timerWake;
    bool stopping = false;
};

// Held exclusively by vmCreate/vmDestroy, shared by the calls other threads make at any time
// (kicks, interrupts, GIC register reads), so a VM is never destroyed under one of them.
extern std::shared_mutex g_lock;
extern VM* g_vm;

class Ticket {
public:
    explicit Ticket(VM& vm) : m_vm(vm) {
        uint64_t mine;
        {
            std::lock_guard lock(vm.ticketLock);
            mine = vm.nextTicket++;
            if (vm.serving.load(std::memory_order_relaxed) == mine) return;
            vm.waiters.fetch_add(1);
        }
        // A handover comes within microseconds while the vCPUs are busy; sleeping on the condition
        // at once would add the scheduler's wake-up to every one of them (it cost more than a
        // whole slice of guest code), so a waiter watches the counter for a short while first.
        for (int spin = 0; spin < handoverSpins; ++spin) {
            if (vm.serving.load(std::memory_order_acquire) == mine) {
                vm.waiters.fetch_sub(1);
                return;
            }
            __builtin_ia32_pause();
        }
        std::unique_lock lock(vm.ticketLock);
        vm.ticketTurn.wait(lock, [&] { return vm.serving.load(std::memory_order_relaxed) == mine; });
        vm.waiters.fetch_sub(1);
    }
    ~Ticket() {
        {
            std::lock_guard lock(m_vm.ticketLock);
            m_vm.serving.fetch_add(1, std::memory_order_release);
        }
        m_vm.ticketTurn.notify_all();
    }

private:
    static constexpr int handoverSpins = 4000;
    VM& m_vm;
};

// The vCPU of the handle when the calling thread owns it; otherwise the status to return.
VCPUState* ownVCPU(VCPU handle, Status& status);

// Runs `call` on the vCPU of the handle when the calling thread owns it; otherwise the status that
// says why not (no VM, no such vCPU, another thread's vCPU).
template <class Call>
Status onOwnVCPU(VCPU handle, Call call) {
    Status status;
    VCPUState* v = ownVCPU(handle, status);
    return v ? call(*v) : status;
}

// System registers through the core (SystemRegisters.cpp).
uint64_t readCP(uc_engine* uc, unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2);
bool writeCP(uc_engine* uc, uint16_t encoding, uint64_t value);
uint32_t mrsHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data);
uint32_t msrHook(uc_engine*, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* data);
// Makes the guest's identification registers leave out what the layer cannot run (see there).
void hideTrappedFeatures(VCPUState& v);

// Registers and engines (EmulatorHooks.cpp).
uint64_t readReg(uc_engine* uc, int reg);
int xRegisterId(uint32_t n);
uint32_t ucPermissions(uint64_t flags);
Status createEngine(VM& vm, VCPUState& v);
void updateBreakpoints(VCPUState& v);

// Timers (TimerThread.cpp).
bool evaluateTimers(VCPUState& v);
void timerLoop(VM* vm);

// The GIC's frames in an engine's address space (GICEntryPoints.cpp).
void mapGIC(uc_engine* uc, GICModel& gic);

}  // namespace hypervisor::layer
