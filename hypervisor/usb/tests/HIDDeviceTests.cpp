#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBTablet.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

using brisel::PropertyList;

std::optional<Bytes> get(HIDDevice& device, uint8_t type, uint8_t index = 0, uint8_t requestType = 0x80) {
    return device.control(requestType, 6, uint16_t(type << 8 | index), 0, 255, {});
}

std::vector<Bytes> drain(HIDDevice& device) {
    std::vector<Bytes> reports;
    while (auto report = device.receive(1, 8)) reports.push_back(*report);
    return reports;
}

std::string fromUTF16(const Bytes& descriptor) {
    std::string text;
    for (size_t i = 2; i + 1 < descriptor.size(); i += 2) text += char(descriptor[i]);
    return text;
}

TEST(HIDDevices, IdentitiesAndDescriptors) {
    USBKeyboard keyboard;
    USBTablet tablet;
    USBMouse mouse;
    const struct {
        HIDDevice* device;
        uint16_t productID;
        const char* product;
        const char* serial;
        uint8_t subclass, protocol, reportLength;
        size_t reportDescriptorLength;
    } cases[] = {
        {&keyboard, 1, "Brisel Keyboard", "brisel-1", 1, 1, 8, 63},
        {&tablet, 2, "Brisel Tablet", "brisel-2", 0, 0, 7, 89},
        {&mouse, 7, "Brisel Mouse", "brisel-7", 0, 0, 7, 79},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        HIDDevice& device = *c.device;
        EXPECT_EQ(device.speed(), 3);
        Bytes expectedDevice{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x27, 0x06,
                             uint8_t(c.productID), 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
        EXPECT_EQ(get(device, 1), expectedDevice);
        auto configuration = get(device, 2);
        ASSERT_TRUE(configuration);
        ASSERT_EQ(configuration->size(), 34u);
        EXPECT_EQ((*configuration)[2], 34);
        EXPECT_EQ((*configuration)[15], c.subclass);
        EXPECT_EQ((*configuration)[16], c.protocol);
        EXPECT_EQ((*configuration)[31], c.reportLength);
        EXPECT_EQ(get(device, 0x22)->size(), c.reportDescriptorLength);
        EXPECT_EQ(get(device, 0x22, 0, 0x81)->size(), c.reportDescriptorLength);
        Bytes hid{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, uint8_t(c.reportDescriptorLength), 0x00};
        EXPECT_EQ(get(device, 0x21), hid);
        EXPECT_EQ(get(device, 3, 0), (Bytes{0x04, 0x03, 0x09, 0x04}));
        EXPECT_EQ(fromUTF16(*get(device, 3, 1)), "Brisel");
        EXPECT_EQ(fromUTF16(*get(device, 3, 2)), c.product);
        EXPECT_EQ(fromUTF16(*get(device, 3, 3)), c.serial);
        EXPECT_EQ((*get(device, 3, 2))[0], 2 + 2 * std::string(c.product).size());
        EXPECT_FALSE(get(device, 3, 4));
        EXPECT_FALSE(get(device, 4));
    }
}

TEST(HIDDevices, StandardAndClassRequests) {
    USBMouse mouse;
    const struct {
        uint8_t requestType, request;
        uint16_t value, index, length;
        std::optional<Bytes> answer;
    } cases[] = {
        {0x80, 0, 0, 0, 2, Bytes{0x01, 0x00}},
        {0x81, 0, 0, 0, 2, Bytes{0x00, 0x00}},
        {0x82, 0, 0, 0x81, 2, Bytes{0x00, 0x00}},
        {0x80, 8, 0, 0, 1, Bytes{0x00}},
        {0x00, 1, 1, 0, 0, Bytes{}},
        {0x00, 3, 1, 0, 0, Bytes{}},
        {0x00, 5, 3, 0, 0, Bytes{}},
        {0x01, 11, 0, 0, 0, Bytes{}},
        {0xA1, 1, 0x0100, 0, 0, Bytes{}},
        {0xA1, 1, 0x0100, 0, 64, Bytes(8, 0)},
        {0xA1, 1, 0x0100, 0, 3, Bytes(3, 0)},
        {0xA1, 2, 0, 0, 1, Bytes{0x00}},
        {0xA1, 3, 0, 0, 1, Bytes{0x01}},
        {0x21, 10, 0, 0, 0, Bytes{}},
        {0x21, 11, 0, 0, 0, Bytes{}},
        {0x21, 9, 0x0200, 0, 0, Bytes{}},
        {0x40, 1, 0, 0, 0, std::nullopt},
        {0xC0, 1, 0, 0, 4, std::nullopt},
        {0x80, 7, 0, 0, 0, std::nullopt},
        {0xA1, 4, 0, 0, 1, std::nullopt},
        {0x02, 3, 0, 0x81, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.requestType) << " " << int(c.request));
        EXPECT_EQ(mouse.control(c.requestType, c.request, c.value, c.index, c.length, {}), c.answer);
    }
}

TEST(HIDDevices, KeyboardReportsFollowTheKeysHeld) {
    USBKeyboard keyboard;
    keyboard.key(0x04, true);
    keyboard.key(0x05, true);
    keyboard.key(0x04, false);
    keyboard.key(0xE1, true);
    keyboard.key(0xE1, false);
    EXPECT_EQ(drain(keyboard), (std::vector<Bytes>{{0, 0, 0x04, 0, 0, 0, 0, 0},
                                                   {0, 0, 0x04, 0x05, 0, 0, 0, 0},
                                                   {0, 0, 0x05, 0, 0, 0, 0, 0},
                                                   {0x02, 0, 0x05, 0, 0, 0, 0, 0},
                                                   {0, 0, 0x05, 0, 0, 0, 0, 0}}));
    // A key pressed twice is listed once; a report comes on every call.
    keyboard.key(0x05, true);
    EXPECT_EQ(drain(keyboard), (std::vector<Bytes>{{0, 0, 0x05, 0, 0, 0, 0, 0}}));
}

TEST(HIDDevices, SevenKeysHeldReportTheFirstSix) {
    USBKeyboard keyboard;
    for (uint8_t usage = 0x04; usage < 0x0B; ++usage) keyboard.key(usage, true);
    EXPECT_EQ(drain(keyboard).back(), (Bytes{0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
    keyboard.key(0x04, false);
    EXPECT_EQ(drain(keyboard).back(), (Bytes{0, 0, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
}

TEST(HIDDevices, ReleaseAllSendsOneEmptyReportOnlyWhenSomethingWasHeld) {
    USBKeyboard keyboard;
    keyboard.releaseAll();
    EXPECT_EQ(keyboard.queuedReports(), 0u);
    keyboard.key(0xE0, true);
    keyboard.key(0x2C, true);
    drain(keyboard);
    keyboard.releaseAll();
    EXPECT_EQ(drain(keyboard), (std::vector<Bytes>{Bytes(8, 0)}));
    keyboard.releaseAll();
    EXPECT_EQ(keyboard.queuedReports(), 0u);
}

TEST(HIDDevices, TabletPositionsAreClampedAndNeverZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double x, y;
        uint16_t reportX, reportY;
        double keptX, keptY;
    } cases[] = {
        {0, 1, 1, 32767, 0, 1},           {1.5, -2, 32767, 1, 1, 0},
        {0.5, 0.25, 16383, 8191, 0.5, 0.25}, {nan, nan, 32767, 32767, 1, 1},
        {infinity, -infinity, 32767, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        USBTablet tablet;
        EXPECT_FALSE(tablet.position());
        tablet.move(c.x, c.y, 0x05, -3, 4);
        auto report = tablet.receive(1, 7);
        ASSERT_TRUE(report);
        EXPECT_EQ(*report, (Bytes{0x05, uint8_t(c.reportX), uint8_t(c.reportX >> 8), uint8_t(c.reportY),
                                  uint8_t(c.reportY >> 8), 0xFD, 0x04}));
        EXPECT_EQ(tablet.position(), std::pair(c.keptX, c.keptY));
    }
}

TEST(HIDDevices, MouseMovementsAreClampedToSixteenBits) {
    USBMouse mouse;
    mouse.move(-40000, 40000, 1, 1, -1);
    mouse.move(-5, 7);
    EXPECT_EQ(drain(mouse), (std::vector<Bytes>{{0x01, 0x01, 0x80, 0xFF, 0x7F, 0x01, 0xFF},
                                                {0x00, 0xFB, 0xFF, 0x07, 0x00, 0x00, 0x00}}));
}

TEST(HIDDevices, TheQueueKeepsTheNewest1024Reports) {
    USBMouse mouse;
    for (int i = 0; i < 1025; ++i) mouse.move(i, 0);
    EXPECT_EQ(mouse.queuedReports(), 1024u);
    EXPECT_EQ((*mouse.receive(1, 7))[1], 1);  // report 0 went
}

TEST(HIDDevices, QueuedReportsCallTheHookAfterwards) {
    USBKeyboard keyboard;
    size_t seen = 0;
    keyboard.setOnData([&] { seen = keyboard.queuedReports(); });  // the lock is free: no deadlock
    keyboard.key(0x04, true);
    EXPECT_EQ(seen, 1u);
}

TEST(HIDDevices, ConfigurationHaltAndResetDropReports) {
    USBKeyboard keyboard;
    auto fill = [&] {
        keyboard.key(0x04, true);
        keyboard.key(0x04, false);
    };
    fill();
    EXPECT_EQ(keyboard.control(0x00, 9, 1, 0, 0, {}), Bytes{});
    EXPECT_EQ(keyboard.queuedReports(), 0u);
    EXPECT_EQ(keyboard.control(0x80, 8, 0, 0, 1, {}), Bytes{1});
    fill();
    EXPECT_EQ(keyboard.control(0x02, 1, 0, 0x02, 0, {}), Bytes{});  // another endpoint: kept
    EXPECT_EQ(keyboard.queuedReports(), 2u);
    EXPECT_EQ(keyboard.control(0x02, 1, 0, 0x81, 0, {}), Bytes{});
    EXPECT_EQ(keyboard.queuedReports(), 0u);
    fill();
    keyboard.reset(3);
    EXPECT_EQ(keyboard.queuedReports(), 2u);
    keyboard.reset(0);
    EXPECT_EQ(keyboard.queuedReports(), 0u);
}

TEST(HIDDevices, CapsLockFollowsTheOutputReport) {
    USBKeyboard keyboard;
    EXPECT_FALSE(keyboard.capsLockLit());
    const Bytes lit{0x02};
    EXPECT_EQ(keyboard.control(0x21, 9, 0x0200, 0, 1, lit), Bytes{});
    EXPECT_TRUE(keyboard.capsLockLit());
    // Input and feature reports don't change the LEDs; an empty output report neither.
    const Bytes off{0x00};
    keyboard.control(0x21, 9, 0x0100, 0, 1, off);
    keyboard.control(0x21, 9, 0x0200, 0, 0, {});
    EXPECT_TRUE(keyboard.capsLockLit());
    keyboard.reset(0);
    EXPECT_FALSE(keyboard.capsLockLit());
}

TEST(HIDDevices, SavedStateRoundTrips) {
    USBKeyboard keyboard;
    keyboard.control(0x00, 9, 1, 0, 0, {});
    keyboard.key(0x04, true);
    keyboard.key(0x05, true);
    const Bytes lit{0x02, 0x00};
    keyboard.control(0x21, 9, 0x0200, 0, 2, lit);
    USBKeyboard restored;
    restored.restoreState(keyboard.saveState());
    EXPECT_EQ(restored.control(0x80, 8, 0, 0, 1, {}), Bytes{1});
    EXPECT_TRUE(restored.capsLockLit());
    EXPECT_EQ(drain(restored), drain(keyboard));
}

TEST(HIDDevices, RestoringWithoutOutputLeavesItEmpty) {
    PropertyList state;
    state["reports"] = PropertyList(PropertyList::Array{PropertyList(PropertyList::Data{{1, 2}})});
    state["configuration"] = PropertyList(int64_t(1));
    USBKeyboard keyboard;
    keyboard.control(0x21, 9, 0x0200, 0, 1, Bytes{0x02});
    keyboard.restoreState(state.encode());
    EXPECT_FALSE(keyboard.capsLockLit());
    EXPECT_EQ(keyboard.receive(1, 8), (Bytes{1, 2}));
}

TEST(HIDDevices, DamagedStatesFailAndChangeNothing) {
    auto state = [](PropertyList reports, PropertyList configuration, std::optional<PropertyList> output) {
        PropertyList record;
        record["reports"] = std::move(reports);
        record["configuration"] = std::move(configuration);
        if (output) record["output"] = std::move(*output);
        return record.encode();
    };
    const PropertyList noReports{PropertyList::Array{}};
    PropertyList::Array tooMany(1025, PropertyList(PropertyList::Data{{1}}));
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"garbage", {0xFF, 0x00}},
        {"configuration above 255", state(noReports, int64_t(256), std::nullopt)},
        {"negative configuration", state(noReports, int64_t(-1), std::nullopt)},
        {"reports not a list", state(PropertyList("x"), int64_t(0), std::nullopt)},
        {"a report that isn't bytes", state(PropertyList(PropertyList::Array{PropertyList(int64_t(1))}), int64_t(0),
                                            std::nullopt)},
        {"more reports than kept", state(PropertyList(std::move(tooMany)), int64_t(0), std::nullopt)},
        {"output too long", state(noReports, int64_t(0), PropertyList(PropertyList::Data{Bytes(9, 2)}))},
        {"output not bytes", state(noReports, int64_t(0), PropertyList("x"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        USBKeyboard keyboard;
        keyboard.key(0x04, true);
        EXPECT_ANY_THROW(keyboard.restoreState(c.data));
        EXPECT_EQ(keyboard.queuedReports(), 1u);
    }
}

}  // namespace
}  // namespace korvane
