#include "hypervisor/platform/LocationDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace korvane {
namespace {

using R = LocationDevice::Register;

uint32_t reg(const LocationDevice& device, R r) { return device.registerValue(r); }

TEST(LocationDevice, IdentityAndOutOfRangeReads) {
    LocationDevice device(0x9050000);
    uint32_t magic = uint32_t(device.read(0x00, 4));
    EXPECT_EQ(std::memcmp(&magic, "BRSL", 4), 0);
    EXPECT_EQ(device.read(0x04, 4), 1u);
    EXPECT_EQ(device.read(0x38, 4), 0u);
    EXPECT_EQ(device.read(0x06, 2), 1u);
}

TEST(LocationDevice, FixEncodings) {
    LocationFix fix{.latitude = 48.8583701, .longitude = 2.2944813, .altitude = 35.5, .accuracy = -1, .speed = 2.0625,
                    .course = 359.99, .time = 1700000000.5};
    LocationDevice device(0x9050000);
    device.setFix(fix);
    EXPECT_EQ(reg(device, R::status), 1u);
    EXPECT_EQ(reg(device, R::latitude), 488583701u);
    EXPECT_EQ(reg(device, R::longitude), 22944813u);
    EXPECT_EQ(reg(device, R::altitude), 3550u);
    EXPECT_EQ(reg(device, R::accuracy), 0xFFFFFFFFu);
    EXPECT_EQ(reg(device, R::speed), 2063u);
    EXPECT_EQ(reg(device, R::course), 35999u);
    EXPECT_EQ(reg(device, R::timeLow), 0xCFE569F4u);
    EXPECT_EQ(reg(device, R::timeHigh), 0x18Bu);
    EXPECT_EQ(reg(device, R::sequence), 1u);

    fix.longitude = -122.4194;
    fix.altitude.reset();
    fix.time = -5;
    device.setFix(fix);
    EXPECT_EQ(reg(device, R::longitude), 0xB7084830u);
    EXPECT_EQ(reg(device, R::altitude), 0xFFFFFFFFu);
    EXPECT_EQ(reg(device, R::timeLow), 0u);
    EXPECT_EQ(reg(device, R::timeHigh), 0u);
    device.setFix(fix);
    EXPECT_EQ(reg(device, R::sequence), 3u) << "the same fix still counts";

    device.setFix(std::nullopt);
    EXPECT_EQ(reg(device, R::status), 0u);
    EXPECT_EQ(reg(device, R::latitude), 0u);
    EXPECT_EQ(reg(device, R::speed), 0xFFFFFFFFu);
}

TEST(LocationDevice, UnusableCoordinatesClearTheFix) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double latitude, longitude;
    } cases[] = {{"NaN latitude", nan, 2}, {"infinite longitude", 48, -infinity}, {"latitude past the pole", 300, 2},
                 {"longitude past the date line", 48, 181}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocationDevice device(0x9050000);
        LocationFix fix;
        fix.latitude = c.latitude;
        fix.longitude = c.longitude;
        fix.accuracy = 5;
        device.setFix(fix);
        EXPECT_EQ(reg(device, R::status), 0u);
        EXPECT_EQ(reg(device, R::accuracy), 0xFFFFFFFFu);
        EXPECT_EQ(reg(device, R::sequence), 1u);
    }
    // Other values out of range take their "unknown" or clamped encodings.
    LocationDevice device(0x9050000);
    device.setFix(LocationFix{.altitude = 1e12, .accuracy = 1e12, .speed = nan, .course = infinity, .time = 1e30});
    EXPECT_EQ(reg(device, R::altitude), 0x7FFFFFFFu);
    EXPECT_EQ(reg(device, R::accuracy), 0xFFFFFFFFu);
    EXPECT_EQ(reg(device, R::speed), 0xFFFFFFFFu);
    EXPECT_EQ(reg(device, R::course), 0xFFFFFFFFu);
    EXPECT_EQ(reg(device, R::timeHigh), 0xFFFFFFFFu);
}

TEST(LocationDevice, ControlAndAvailability) {
    LocationDevice device(0x9050000);
    std::vector<LocationDevice::Control> reported;
    device.onControl = [&](const LocationDevice::Control& control) { reported.push_back(control); };
    device.write(0x0C, 4, 0x00640003);
    device.write(0x0C, 4, 0x00640003);
    device.write(0x10, 4, 7);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].isSessionRunning);
    EXPECT_TRUE(reported[0].hasDriver);
    EXPECT_EQ(reported[0].accuracy, 100u);
    EXPECT_EQ(LocationDevice::Control::decode(0x3).accuracy, std::nullopt);
    EXPECT_EQ(reg(device, R::status), 0u);

    EXPECT_TRUE(device.setAvailable(true));
    EXPECT_FALSE(device.setAvailable(true));
    EXPECT_EQ(device.read(0x08, 4), 1u);

    auto blob = device.saveState();
    LocationDevice restored(0x9050000);
    bool called = false;
    restored.onControl = [&](const LocationDevice::Control&) { called = true; };
    restored.restoreState(blob);
    EXPECT_EQ(restored.currentControl(), reported[0]);
    EXPECT_FALSE(called);
    EXPECT_EQ(restored.read(0x08, 4), 0u) << "availability comes from the host, not the save";
}

}  // namespace
}  // namespace korvane
