#include "machine/session/MachineSession.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)brisel::MachineSession::helloVersion(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
