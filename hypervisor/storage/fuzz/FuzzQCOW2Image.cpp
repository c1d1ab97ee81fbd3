#include "hypervisor/storage/StorageFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzQCOW2Image({data, size});
    return 0;
}
