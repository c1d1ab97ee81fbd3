#include "foundation/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzJSON({data, size});
    return 0;
}
