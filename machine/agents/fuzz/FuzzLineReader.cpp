#include "machine/agents/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzLineReader({data, size});
    return 0;
}
