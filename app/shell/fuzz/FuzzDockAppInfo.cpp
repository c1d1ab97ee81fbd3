#include "app/shell/DockApp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::DockApp::fuzzInfoPlist({data, size});
    return 0;
}
