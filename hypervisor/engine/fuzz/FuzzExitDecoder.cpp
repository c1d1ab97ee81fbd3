#include "hypervisor/engine/DeviceBus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzExitDecoder({data, size});
    return 0;
}
