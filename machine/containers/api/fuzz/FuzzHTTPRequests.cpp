#include "machine/containers/api/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::containers::fuzzHTTPRequests({data, size});
    return 0;
}
