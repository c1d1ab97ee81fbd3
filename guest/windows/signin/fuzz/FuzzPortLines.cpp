// libFuzzer entry for the lines the host sends over the sign-in port.
#include "guest/windows/signin/SignInFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return signin::fuzzPortLines(data, size); }
