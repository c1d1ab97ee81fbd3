#include "shared/input/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzShortcutSettings({data, size});
    return 0;
}
