#include "platform/workspace/AppActivation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    workspace::fuzzActivationEvent({data, size});
    return 0;
}
