#include "platform/virtualization/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    virtualization::fuzzStandInFile({data, size});
    return 0;
}
