#include "machine/windows/WindowsSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::WindowsSession::decodeEndedJobs({reinterpret_cast<const char*>(data), size});
    return 0;
}
