#include "shared/model/KeptPasswords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzControlAnswer({data, size});
    return 0;
}
