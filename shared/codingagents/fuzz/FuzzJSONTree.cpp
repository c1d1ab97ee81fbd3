#include "shared/codingagents/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzJSONTree({data, size});
    return 0;
}
