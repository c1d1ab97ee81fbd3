#include "machine/containers/engine/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::containers::fuzzBuildProgress({data, size});
    return 0;
}
