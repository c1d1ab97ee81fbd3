#include "shared/model/LinuxBootEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::LinuxBootEntry::fuzzFindLoader({data, size});
    return 0;
}
