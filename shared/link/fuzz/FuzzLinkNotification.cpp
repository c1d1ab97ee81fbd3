#include "shared/link/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzLinkNotification({data, size});
    return 0;
}
