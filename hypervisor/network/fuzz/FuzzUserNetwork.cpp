#include "hypervisor/network/UserNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzUserNetwork({data, size});
    return 0;
}
