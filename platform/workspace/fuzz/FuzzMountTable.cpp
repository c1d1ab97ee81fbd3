#include "platform/workspace/MountTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    workspace::fuzzMountTable({data, size});
    return 0;
}
