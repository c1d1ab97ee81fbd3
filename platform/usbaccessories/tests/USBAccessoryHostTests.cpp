#include <gtest/gtest.h>

#include "platform/usbaccessories/USBAccessoryHost.h"

namespace usbaccessories {
namespace {

TEST(USBAccessories, BluetoothByDeviceOrAnyInterface) {
    const struct {
        const char* name;
        std::array<uint8_t, 3> device;
        std::vector<std::array<uint8_t, 3>> interfaces;
        bool bluetooth;
    } cases[] = {
        {"controller by its device class", {0xE0, 0x01, 0x01}, {}, true},
        {"composite with a Bluetooth interface", {0xEF, 0x02, 0x01}, {{0x03, 0x00, 0x00}, {0xE0, 0x01, 0x01}}, true},
        {"wireless but not Bluetooth", {0xE0, 0x01, 0x03}, {{0xE0, 0x02, 0x01}}, false},
        {"a keyboard", {0x00, 0x00, 0x00}, {{0x03, 0x01, 0x01}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Accessory accessory;
        accessory.deviceClass = c.device;
        accessory.interfaceClasses = c.interfaces;
        EXPECT_EQ(isBluetooth(accessory), c.bluetooth);
    }
}

// The machine has no hot-plug events to give in a test; a watch starts and ends cleanly anyway.
TEST(USBAccessories, SystemWatchesStartAndEnd) {
    auto host = Host::system();
    auto first = host->watchPlugging([](const Accessory&) {}, [](const std::string&) {});
    auto second = host->registerListener([](const Accessory&) {}, [](const std::string&) {});
    first.reset();
    second.reset();
    auto again = host->watchPlugging(nullptr, nullptr);
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace usbaccessories
