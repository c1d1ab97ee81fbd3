#include "helpers/bluetooth/wire/BluetoothWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BluetoothWire::fuzzWire({reinterpret_cast<const char*>(data), size});
    return 0;
}
