#include "shared/model/BaseManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzBaseManifest({data, size});
    return 0;
}
