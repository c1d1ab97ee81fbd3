#pragma once
// The result of every call of the hypervisor layer: 0 on success, otherwise a 32-bit code that
// callers report as it is (for example in EngineError::hypervisor).
#include <cstdint>

namespace hypervisor {

enum class Status : uint32_t {
    success = 0,
    error = 1,              // the backend failed (engine creation, memory)
    busy = 2,               // the object exists already (a second VM, a second GIC)
    badArgument = 3,        // unknown handle, bad alignment, value out of range
    illegalGuestState = 4,  // the call does not fit the state (no VM yet, vCPU running)
    noResources = 5,        // out of host memory or vCPU slots
    noDevice = 6,           // no VM or GIC exists
    denied = 7,             // a vCPU call from a thread other than the vCPU's own
    unsupported = 8,        // a register or feature this layer does not provide
};

constexpr uint32_t code(Status status) { return static_cast<uint32_t>(status); }
constexpr bool ok(Status status) { return status == Status::success; }

}  // namespace hypervisor
