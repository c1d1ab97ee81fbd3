#include "platform/hypervisor/GICModel.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hypervisor::fuzzGICModel({data, size});
    return 0;
}
