#include "app/containers/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzDockerFiles({data, size});
    return 0;
}
