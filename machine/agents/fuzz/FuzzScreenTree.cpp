#include "machine/agents/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzScreenTree({data, size});
    return 0;
}
