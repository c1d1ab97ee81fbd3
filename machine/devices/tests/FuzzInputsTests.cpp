#include <string_view>

#include "foundation/tests/FuzzReplay.h"
#include "machine/devices/BluetoothHCILink.h"
#include "machine/devices/CameraLink.h"
#include "machine/devices/GuestClipboard.h"
#include "machine/devices/MACAddress.h"
#include "machine/devices/MacLocation.h"

namespace brisel {
namespace {

std::string_view text(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

TEST(DevicesFuzzInputs, ReplayWithoutCrashing) {
    testing::replayFuzzInputs(BRISEL_DEVICES_FUZZ_INPUTS, {
        {"leases", [](std::span<const uint8_t> bytes) { fuzzLeases(text(bytes)); }},
        {"camera", [](std::span<const uint8_t> bytes) { CameraLink::fuzzGuestLine(text(bytes)); }},
        {"clipboard", [](std::span<const uint8_t> bytes) { GuestClipboard::fuzzMessage(bytes); }},
        {"hci", [](std::span<const uint8_t> bytes) { BluetoothHCILink::fuzzReader(bytes); }},
        {"location", [](std::span<const uint8_t> bytes) { fuzzLocationFixture(text(bytes)); }},
    });
}

}  // namespace
}  // namespace brisel
