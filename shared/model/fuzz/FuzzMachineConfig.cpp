#include "shared/model/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzMachineConfig({data, size});
    return 0;
}
