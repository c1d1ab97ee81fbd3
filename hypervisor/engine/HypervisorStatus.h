#pragma once
// The engine's two answers to a hypervisor status. check() is for calls whose failure ends what the
// caller is doing (it throws EngineError::hypervisor). traceFailure() is for calls whose failure the
// caller outlives: each of its call sites says why the failure may be passed over, and the trace
// line says that it happened. No status is dropped unseen.
#include "platform/hypervisor/Status.h"

#include <cstdint>
#include <span>

namespace korvane {

void check(hypervisor::Status status, const char* call);

// Writes "<call> failed: 0x<code>" as a korvane trace line when the call failed; true on success.
bool traceFailure(hypervisor::Status status, const char* call);

// Asks each vCPU to leave its run. A vCPU that ended after the caller listed it has nothing to
// leave, and is passed over rather than keeping the others from their kick.
void exitVCPUs(std::span<const uint64_t> vcpus);

}  // namespace korvane
