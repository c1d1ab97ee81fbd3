#include "hypervisor/network/FrameFitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzFrameFitter({data, size});
    return 0;
}
