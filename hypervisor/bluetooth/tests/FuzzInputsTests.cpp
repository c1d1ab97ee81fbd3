// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/bluetooth/Fuzzing.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(BluetoothFuzzInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_BLUETOOTH_SOURCE_DIR) / "fuzz" / "inputs", {
        {"hci-commands-", fuzzHCICommands},
        {"att-server-", fuzzATTServer},
    });
}

}  // namespace
}  // namespace korvane
