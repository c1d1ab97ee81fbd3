#include "machine/devices/GuestClipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::GuestClipboard::fuzzMessage({data, size});
    return 0;
}
