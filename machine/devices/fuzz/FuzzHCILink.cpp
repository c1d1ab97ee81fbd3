#include "machine/devices/BluetoothHCILink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::BluetoothHCILink::fuzzReader({data, size});
    return 0;
}
