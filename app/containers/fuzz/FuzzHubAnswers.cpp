#include "app/containers/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzHubAnswers({data, size});
    return 0;
}
