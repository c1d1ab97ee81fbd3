#include "machine/app/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzDroppedPaths({data, size});
    return 0;
}
