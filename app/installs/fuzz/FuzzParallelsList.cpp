#include "app/installs/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzParallelsList({data, size});
    return 0;
}
