#include "hypervisor/platform/FwCfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzFwCfgDMA({data, size});
    return 0;
}
