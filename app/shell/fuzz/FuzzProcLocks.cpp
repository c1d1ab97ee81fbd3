#include "app/shell/LibraryLock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzProcLocks({data, size});
    return 0;
}
