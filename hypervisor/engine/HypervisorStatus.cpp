#include "hypervisor/engine/HypervisorStatus.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "platform/hypervisor/Hypervisor.h"

#include <cstdio>
#include <string>

namespace korvane {

void check(hypervisor::Status status, const char* call) {
    if (!hypervisor::ok(status)) throw EngineError::hypervisor(call, hypervisor::code(status));
}

bool traceFailure(hypervisor::Status status, const char* call) {
    if (hypervisor::ok(status)) return true;
    char code[16];
    std::snprintf(code, sizeof code, "%x", hypervisor::code(status));
    writeTrace("korvane", std::string(call) + " failed: 0x" + code);
    return false;
}

void exitVCPUs(std::span<const uint64_t> vcpus) {
    using hypervisor::Status;
    if (vcpus.empty()) return;
    // With the VM gone there is no vCPU left to kick (noDevice). The layer refuses the whole list
    // when one handle is gone (badArgument); the others are kicked one by one then, and a refusal
    // of one alone only means that vCPU ended too.
    Status status = hypervisor::vcpusExit(vcpus.data(), uint32_t(vcpus.size()));
    if (status != Status::badArgument) {
        if (status != Status::noDevice) traceFailure(status, "exit vCPUs");
        return;
    }
    for (uint64_t vcpu : vcpus) {
        status = hypervisor::vcpusExit(&vcpu, 1);
        if (status != Status::badArgument && status != Status::noDevice) traceFailure(status, "exit vCPU");
    }
}

}  // namespace korvane
