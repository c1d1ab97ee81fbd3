#include "machine/containers/images/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::containers::fuzzImageReference({data, size});
    return 0;
}
