#include "hypervisor/platform/BatteryStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::fuzzBatteryFile({data, size});
    return 0;
}
