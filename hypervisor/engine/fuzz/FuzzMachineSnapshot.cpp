#include "hypervisor/engine/MachineSnapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzMachineSnapshot({data, size});
    return 0;
}
