#include "machine/devices/CameraLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::CameraLink::fuzzGuestLine({reinterpret_cast<const char*>(data), size});
    return 0;
}
