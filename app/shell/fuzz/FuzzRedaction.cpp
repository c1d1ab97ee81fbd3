#include "app/shell/Diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::Diagnostics::fuzzRedaction({data, size});
    return 0;
}
