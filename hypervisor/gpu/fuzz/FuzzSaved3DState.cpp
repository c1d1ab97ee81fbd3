#include "hypervisor/gpu/Fuzzing.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzSaved3DState({data, size});
    return 0;
}
