// libFuzzer entry for the answers the virtio-gpu device writes into control responses.
#include "guest/windows/display/DisplayFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return display::fuzzResponses(data, size); }
