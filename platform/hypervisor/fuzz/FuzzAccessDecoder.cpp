#include "platform/hypervisor/AccessDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hypervisor::fuzzAccessDecoder({data, size});
    return 0;
}
