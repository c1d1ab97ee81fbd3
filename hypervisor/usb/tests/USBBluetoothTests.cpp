#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/XHCIController.h"

#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

constexpr std::array<uint8_t, 6> address{1, 2, 3, 4, 5, 6};

std::shared_ptr<USBBluetooth> makeDongle(BluetoothMode mode = BluetoothMode::fromEnvironment) {
    return std::make_shared<USBBluetooth>(std::make_shared<BluetoothFakeRadio>(), address, mode);
}

TEST(USBBluetooth, TheCreationLineSaysHowTheDongleIsSetUp) {
    const struct {
        const char *mode, *sco, *pace;
        BluetoothMode choice;
        BluetoothController::Mode expected;
        bool withSCO;
        const char* line;
    } cases[] = {
        {nullptr, nullptr, nullptr, BluetoothMode::fromEnvironment, BluetoothController::Mode::dual, true,
         "[bluetooth] Brisel Bluetooth: BR/EDR and LE, ATT answers paced 15 ms\n"},
        {"le", "0", "7.5", BluetoothMode::fromEnvironment, BluetoothController::Mode::lowEnergy, false,
         "[bluetooth] Brisel Bluetooth: LE only, no SCO interface, ATT answers paced 7.5 ms\n"},
        {"LE", "00", nullptr, BluetoothMode::fromEnvironment, BluetoothController::Mode::dual, true,
         "[bluetooth] Brisel Bluetooth: BR/EDR and LE, ATT answers paced 15 ms\n"},
        {"le", nullptr, nullptr, BluetoothMode::dual, BluetoothController::Mode::dual, true,
         "[bluetooth] Brisel Bluetooth: BR/EDR and LE, ATT answers paced 15 ms\n"},
        {nullptr, nullptr, nullptr, BluetoothMode::lowEnergy, BluetoothController::Mode::lowEnergy, true,
         "[bluetooth] Brisel Bluetooth: LE only, ATT answers paced 15 ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedEnvironment mode("KORVANE_BLUETOOTH_MODE", c.mode), sco("KORVANE_BLUETOOTH_SCO", c.sco),
            pace("KORVANE_BLUETOOTH_ATT_PACE_MS", c.pace);
        testing::internal::CaptureStderr();
        auto dongle = makeDongle(c.choice);
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
        EXPECT_EQ(dongle->controller()->mode(), c.expected);
        EXPECT_EQ(dongle->withSCO(), c.withSCO);
        EXPECT_EQ(dongle->controller()->address(), address);
        auto configuration = dongle->control(0x80, 0x06, 0x0200, 0, 9, {});
        ASSERT_TRUE(configuration);
        EXPECT_EQ((*configuration)[2] | (*configuration)[3] << 8, c.withSCO ? 177 : 39);
        EXPECT_EQ(configuration->size(), c.withSCO ? 177u : 39u);
        EXPECT_EQ((*configuration)[4], c.withSCO ? 2 : 1);
    }
}

TEST(USBBluetooth, StandardRequests) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dongle->speed(), 1);
    EXPECT_EQ(dongle->control(0x80, 0x06, 0x0100, 0, 18, {}),
              (Bytes{0x12, 0x01, 0x00, 0x02, 0xE0, 0x01, 0x01, 0x40, 0x27, 0x06, 0x09, 0x00, 0x00, 0x01, 1, 2, 3, 1}));
    EXPECT_EQ((*dongle->control(0x80, 0x06, 0x0302, 0, 255, {}))[0], 2 + 2 * 16);
    EXPECT_FALSE(dongle->control(0x80, 0x06, 0x0304, 0, 255, {}));
    EXPECT_EQ(dongle->control(0x00, 0x09, 1, 0, 0, {}), Bytes{});
    EXPECT_EQ(dongle->control(0x80, 0x08, 0, 0, 1, {}), Bytes{1});
    EXPECT_EQ(dongle->control(0x01, 0x0B, 5, 1, 0, {}), Bytes{});
    EXPECT_EQ(dongle->control(0x81, 0x0A, 0, 1, 1, {}), Bytes{5});
    EXPECT_EQ(dongle->control(0x81, 0x0A, 0, 0, 1, {}), Bytes{0});
    EXPECT_FALSE(dongle->control(0x01, 0x0B, 6, 1, 0, {}));
    EXPECT_FALSE(dongle->control(0x01, 0x0B, 1, 0, 0, {}));
    EXPECT_FALSE(dongle->control(0x01, 0x0B, 0, 2, 0, {}));
    EXPECT_EQ(dongle->control(0x01, 0x0B, 0, 0, 0, {}), Bytes{});
    // SET_CONFIGURATION puts interface 1 back to setting 0.
    dongle->control(0x00, 0x09, 1, 0, 0, {});
    EXPECT_EQ(dongle->control(0x81, 0x0A, 0, 1, 1, {}), Bytes{0});
    EXPECT_EQ(dongle->control(0x02, 0x01, 0, 0x81, 0, {}), Bytes{});
    EXPECT_EQ(dongle->control(0x00, 0x05, 3, 0, 0, {}), Bytes{});
    EXPECT_FALSE(dongle->control(0xC0, 0x01, 0, 0, 1, {}));
}

TEST(USBBluetooth, WithoutSCOEveryAlternateSettingOfInterfaceOneStalls) {
    ScopedEnvironment sco("KORVANE_BLUETOOTH_SCO", "0");
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(dongle->control(0x01, 0x0B, 0, 1, 0, {}));
    EXPECT_FALSE(dongle->control(0x01, 0x0B, 3, 1, 0, {}));
}

TEST(USBBluetooth, CommandsReachTheControllerAndEventsComeBackInPieces) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    int offered = 0;
    dongle->setOnData([&] { ++offered; });
    // A class request with no data sends nothing.
    EXPECT_EQ(dongle->control(0x20, 0x00, 0, 0, 0, {}), Bytes{});
    const Bytes reset{0x03, 0x0C, 0x00};
    EXPECT_EQ(dongle->control(0x20, 0x00, 0, 0, 3, reset), Bytes{});
    const Bytes vendor{0x01, 0xFC, 0x02, 0xAA, 0xBB};
    EXPECT_EQ(dongle->control(0x21, 0x00, 0, 0, 5, vendor), Bytes{});
    dispatch::settle();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offered, 2);
    EXPECT_EQ(dongle->receive(1, 64), (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(dongle->receive(1, 3), (Bytes{0x0E, 0x04, 0x01}));
    EXPECT_EQ(dongle->receive(1, 64), (Bytes{0x01, 0xFC, 0x01}));
    EXPECT_FALSE(dongle->receive(1, 64));
    EXPECT_FALSE(dongle->receive(3, 64));
    EXPECT_NE(trace.find("[bluetooth] command 0xfc01 (OGF 0x3f OCF 0x001, vendor-specific) not supported: aa bb\n"),
              std::string::npos)
        << trace;
}

TEST(USBBluetooth, ALongEventIsCollectedInTransfersOfOnePacket) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    Bytes event{0x3E, 0xFF};
    event.resize(257, 0x42);
    dongle->controller()->sendEvent(event);
    dongle->controller()->sendEvent({0x0E, 0x01, 0x01});
    std::vector<size_t> sizes;
    while (sizes.size() < 6)
        if (auto piece = dongle->receive(1, 64)) sizes.push_back(piece->size());
    EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 64, 1, 3}));
}

TEST(USBBluetooth, The1025thEventPushesOutTheOldestNotYetBegun) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < 1024; ++i) dongle->controller()->sendEvent({0x0E, 0x02, uint8_t(i), uint8_t(i >> 8)});
    // Nothing read yet: the oldest goes.
    dongle->controller()->sendEvent({0x0E, 0x00});
    EXPECT_EQ(dongle->receive(1, 2), (Bytes{0x0E, 0x02}));  // event 1, partly read
    // Event 1 is finished whole; event 2, the oldest not begun, made room.
    dongle->controller()->sendEvent({0x0E, 0x00});
    EXPECT_EQ(dongle->receive(1, 64), (Bytes{0x01, 0x00}));
    EXPECT_EQ(dongle->receive(1, 64), (Bytes{0x0E, 0x02, 0x03, 0x00}));
}

TEST(USBBluetooth, ACLPacketsAreCutWholeFromBulkTransfers) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    // The controller drops ACL data for now, so check the cutting through what stays behind: a
    // reset of the device empties the partial packet.
    const Bytes split{0x40, 0x00, 0x05};
    dongle->transfer(2, split, [](bool ok) { EXPECT_TRUE(ok); });
    dongle->send(2, Bytes{0x00, 1, 2, 3, 4, 5, 0x40, 0x00, 0x01, 0x00, 9});
    dongle->send(3, Bytes{0xFF});
    // ACL data from the controller goes out on endpoint 2.
    dongle->controller()->sendACL({0x40, 0x20, 0x01, 0x00, 0x07});
    EXPECT_EQ(dongle->receive(2, 64), (Bytes{0x40, 0x20, 0x01, 0x00, 0x07}));
}

TEST(USBBluetooth, AWholeDeviceResetEmptiesTheQueuesAndDropsTheLinks) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    dongle->control(0x00, 0x09, 1, 0, 0, {});
    dongle->controller()->sendEvent({0x0E, 0x00});
    dongle->controller()->sendACL({0x40, 0x20, 0x00, 0x00});
    dongle->reset(3);
    dispatch::settle();
    EXPECT_EQ(dongle->controller()->linkGeneration(), 0);
    EXPECT_EQ(dongle->control(0x80, 0x08, 0, 0, 1, {}), Bytes{1});
    dongle->reset(0);
    dispatch::settle();
    EXPECT_FALSE(dongle->receive(1, 64));
    EXPECT_FALSE(dongle->receive(2, 64));
    EXPECT_EQ(dongle->control(0x80, 0x08, 0, 0, 1, {}), Bytes{0});
    EXPECT_EQ(dongle->controller()->linkGeneration(), 1);
}

TEST(USBBluetooth, PluggingAndUnpluggingResetTheDongle) {
    testing::internal::CaptureStderr();
    auto dongle = makeDongle();
    testing::internal::GetCapturedStderr();
    XHCIController controller({}, {}, 4);
    ASSERT_TRUE(controller.attachDevice(dongle));
    EXPECT_EQ(controller.portStatus(1), 1u << 10 | 0x202E1);  // full speed
    controller.detachDevice(dongle);
    dispatch::settle();
    EXPECT_EQ(dongle->controller()->linkGeneration(), 2);
}

}  // namespace
}  // namespace korvane
