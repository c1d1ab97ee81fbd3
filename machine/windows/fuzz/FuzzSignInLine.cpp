#include "machine/windows/SignInPortLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::SignInPort::fuzzGuestLine({reinterpret_cast<const char*>(data), size});
    return 0;
}
