#include "platform/updater/BundleInstaller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    updater::fuzzArchive({data, size});
    return 0;
}
