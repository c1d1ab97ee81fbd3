#include "platform/updater/UpdateFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    updater::fuzzFeed({data, size});
    return 0;
}
