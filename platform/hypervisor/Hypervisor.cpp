// The hypervisor layer on unicorn. Each vCPU is one unicorn engine sharing the caller's guest
// memory. Guest execution is serialised: one engine runs at a time (a ticket handed over at block
// boundaries), which keeps exclusives atomic and lets the layer change every engine's memory map
// or flush its translations while no other engine is inside a run. Nothing ever stops an engine
// from outside: other threads set a vCPU's attention bits, and its block hook acts on them.
//
// This file holds the calls on the VM and its vCPUs; see LayerState.h for the others.
#include "platform/hypervisor/Hypervisor.h"

#include "platform/hypervisor/LayerState.h"
#include "platform/hypervisor/UnicornCore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hypervisor {

namespace layer {

std::shared_mutex g_lock;
VM* g_vm = nullptr;

namespace {

thread_local VCPUState* t_current = nullptr;

// The core's identifier of a general register; UC_ARM64_REG_INVALID for any other value.
int coreRegisterId(Reg reg) {
    uint32_t n = static_cast<uint32_t>(reg);
    if (n <= 30) return xRegisterId(n);
    if (reg == Reg::pc) return UC_ARM64_REG_PC;
    if (reg == Reg::fpcr) return UC_ARM64_REG_FPCR;
    if (reg == Reg::fpsr) return UC_ARM64_REG_FPSR;
    if (reg == Reg::cpsr) return UC_ARM64_REG_PSTATE;
    return UC_ARM64_REG_INVALID;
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

}  // namespace layer

using namespace layer;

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
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        VM& vm = *v.vm;
        {
            Ticket ticket(vm);
            std::lock_guard guard(vm.lock);
            vm.vcpus[vcpu] = nullptr;
            if (vm.gic) vm.gic->removeCPU(v.index);
        }
        uc_close(v.uc);
        if (t_current == &v) t_current = nullptr;
        delete &v;
        return Status::success;
    });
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
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        int id = coreRegisterId(reg);
        if (id == UC_ARM64_REG_INVALID) return Status::badArgument;
        value = 0;
        return uc_reg_read(v.uc, id, &value) == UC_ERR_OK ? Status::success : Status::error;
    });
}

Status vcpuSetReg(VCPU vcpu, Reg reg, uint64_t value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        int id = coreRegisterId(reg);
        if (id == UC_ARM64_REG_INVALID) return Status::badArgument;
        return uc_reg_write(v.uc, id, &value) == UC_ERR_OK ? Status::success : Status::error;
    });
}

Status vcpuGetSIMDReg(VCPU vcpu, uint32_t index, SIMDValue& value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        if (index > 31) return Status::badArgument;
        uint8_t bytes[16] = {};
        if (uc_reg_read(v.uc, UC_ARM64_REG_Q0 + int(index), bytes) != UC_ERR_OK) return Status::error;
        std::memcpy(value.data(), bytes, 16);
        return Status::success;
    });
}

Status vcpuSetSIMDReg(VCPU vcpu, uint32_t index, const SIMDValue& value) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        if (index > 31) return Status::badArgument;
        uint8_t bytes[16];
        std::memcpy(bytes, value.data(), 16);
        return uc_reg_write(v.uc, UC_ARM64_REG_Q0 + int(index), bytes) == UC_ERR_OK ? Status::success : Status::error;
    });
}

}  // namespace hypervisor
