#include "machine/containers/sandboxes/TarOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::containers::fuzzTarOwner({data, size});
    return 0;
}
