#include "hypervisor/usb/Fuzzing.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzXHCIRings({data, size});
    return 0;
}
