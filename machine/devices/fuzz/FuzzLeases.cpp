#include "machine/devices/MACAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzLeases({reinterpret_cast<const char*>(data), size});
    return 0;
}
