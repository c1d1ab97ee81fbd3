#include "app/installs/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzISO9660({data, size});
    return 0;
}
