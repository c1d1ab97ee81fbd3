#include "machine/windows/WindowsToolsLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::WindowsTools::fuzzGuestLine({reinterpret_cast<const char*>(data), size});
    return 0;
}
