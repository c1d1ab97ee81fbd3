#include "machine/agents/wire/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzGuestExecutionLines({data, size});
    return 0;
}
