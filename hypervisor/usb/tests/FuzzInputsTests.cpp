// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/usb/Fuzzing.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(FuzzInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_USB_SOURCE_DIR) / "fuzz" / "inputs", {
        {"hid-control-", fuzzHIDControl},
        {"device-requests-", fuzzDeviceRequests},
        {"audio-device-", fuzzAudioDevice},
        {"storage-commands-", fuzzStorageCommands},
        {"xhci-rings-", fuzzXHCIRings},
        {"xhci-state-", fuzzXHCIState},
    });
}

}  // namespace
}  // namespace korvane
