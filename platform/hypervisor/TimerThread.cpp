// The guest timers: both timers' lines and deadlines on the layer's clock, and the one thread
// that wakes a vCPU when the earliest deadline passes.
#include "platform/hypervisor/LayerState.h"

#include "platform/hypervisor/AbsoluteTime.h"
#include <algorithm>
#include <chrono>

namespace hypervisor {

namespace layer {

namespace {

void rearmTimerThread(VM& vm) {
    { std::lock_guard guard(vm.timerLock); }
    vm.timerWake.notify_all();
}

}  // namespace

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

}  // namespace layer

using namespace layer;

Status vcpuGetVTimerOffset(VCPU vcpu, uint64_t& offset) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        offset = v.vtimerOffset;
        return Status::success;
    });
}

Status vcpuSetVTimerOffset(VCPU vcpu, uint64_t offset) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        v.vtimerOffset = offset;
        v.attention.fetch_or(timer);
        return Status::success;
    });
}

Status vcpuGetVTimerMask(VCPU vcpu, bool& masked) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        masked = v.vtimerMasked;
        return Status::success;
    });
}

Status vcpuSetVTimerMask(VCPU vcpu, bool masked) {
    return onOwnVCPU(vcpu, [&](VCPUState& v) -> Status {
        v.vtimerMasked = masked;
        v.attention.fetch_or(timer);
        return Status::success;
    });
}

}  // namespace hypervisor
