#include "app/installs/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzWindowsVersion({data, size});
    return 0;
}
