#include "machine/devices/MacLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzLocationFixture({reinterpret_cast<const char*>(data), size});
    return 0;
}
