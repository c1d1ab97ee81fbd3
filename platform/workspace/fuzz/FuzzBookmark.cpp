#include "platform/workspace/Volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    workspace::fuzzBookmark({data, size});
    return 0;
}
