#include "app/library/LibraryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzLibraryFile({data, size});
    return 0;
}
