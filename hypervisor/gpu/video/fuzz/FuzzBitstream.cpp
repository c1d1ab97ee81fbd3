#include "hypervisor/gpu/video/Fuzzing.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzBitstream({data, size});
    return 0;
}
