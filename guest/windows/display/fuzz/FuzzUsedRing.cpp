// libFuzzer entry for the used-ring entries the virtio-gpu device writes back.
#include "guest/windows/display/DisplayFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return display::fuzzUsedRing(data, size); }
