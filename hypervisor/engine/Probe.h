#pragma once
// A diagnostic of the host's hypervisor, separate from any machine: a fourteen-instruction guest on
// one vCPU programs and reads the cycle counter (PMCCNTR_EL0) around a busy loop and compares it
// with the virtual counter. Prints each exit and the counters to standard output.
#include <cstdio>

namespace korvane {

struct Probe {
    Probe() = delete;
    // Throws EngineError (hypervisor: "hv_vm_create", "map", "hv_vcpu_create" or "run"). Runs on the
    // calling thread and leaves no virtual machine behind. Output goes to `out`.
    static void run(std::FILE* out = stdout);
};

}  // namespace korvane
