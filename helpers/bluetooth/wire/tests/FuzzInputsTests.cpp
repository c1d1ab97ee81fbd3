#include "foundation/tests/FuzzReplay.h"
#include "helpers/bluetooth/wire/BluetoothWire.h"

namespace {

TEST(BluetoothWireFuzzInputs, ReplayWithoutCrashing) {
    brisel::testing::replayFuzzInputs(BRISEL_WIRE_FUZZ_INPUTS, {
        {"wire", [](std::span<const uint8_t> bytes) { BluetoothWire::fuzzWire({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); }},
    });
}

}  // namespace
