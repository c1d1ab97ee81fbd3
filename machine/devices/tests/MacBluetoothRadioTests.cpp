#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "machine/devices/DeviceLog.h"
#include "machine/devices/MacBluetoothRadio.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

template <class T>
T await(std::future<T> future) {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

TEST(MacBluetoothRadio, StartsTheHelperOnDemandAndRelaysItsRadio) {
    std::vector<MacBluetoothRadio::Status> statuses;
    auto radio = MacBluetoothRadio::make([&](auto status) { statuses.push_back(status); }, FAKE_BLUETOOTH_HELPER);
    EXPECT_EQ(radio->starts(), 0);

    std::promise<korvane::BluetoothAdvertisement> seen;
    auto once = std::make_shared<std::once_flag>();
    radio->startScan([&, once](korvane::BluetoothAdvertisement ad) { std::call_once(*once, [&] { seen.set_value(ad); }); });
    auto ad = await(seen.get_future());
    EXPECT_EQ(radio->starts(), 1);
    // Flags, the service UUID (least significant byte first), then the name "fds:0 argc:1 fd3".
    std::string name = "fds:0 argc:1 fd3";
    std::vector<uint8_t> expected = {2, 0x01, 0x06, 3, 0x03, 0x0D, 0x18, uint8_t(name.size() + 1), 0x09};
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(ad.data, expected) << "only descriptor 3 beyond the standard three, and one argument";
    EXPECT_TRUE(ad.connectable);
    EXPECT_EQ(ad.rssi, -50);

    std::promise<korvane::BluetoothConnection> connected;
    radio->connect(*UUID::parse("11111111-2222-3333-4444-555555555555"), [&](auto c) { connected.set_value(c); });
    auto connection = await(connected.get_future());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<korvane::BluetoothLink>>(connection));
    auto link = std::get<std::shared_ptr<korvane::BluetoothLink>>(connection);
    EXPECT_EQ(link->name(), "Heart");
    EXPECT_EQ(link->mtu(), 185);
    ASSERT_EQ(link->services().size(), 1u);
    EXPECT_EQ(link->services()[0].uuid.string(), "180D");
    EXPECT_EQ(link->services()[0].characteristics[0].descriptors[0].uuid.string(), "2902");
    EXPECT_EQ(radio->status().connected, std::vector<std::string>{"Heart"});

    std::promise<std::vector<uint8_t>> notified;
    std::promise<void> disconnected;
    link->setHandlers([&](int64_t, std::vector<uint8_t> value) { notified.set_value(value); }, [&] { disconnected.set_value(); }, nullptr);
    std::promise<std::variant<std::vector<uint8_t>, korvane::BluetoothATTError>> read;
    link->read(1, [&](auto value) { read.set_value(value); });
    EXPECT_EQ(std::get<std::vector<uint8_t>>(await(read.get_future())), std::vector<uint8_t>{0x42});
    std::promise<std::optional<korvane::BluetoothATTError>> notify;
    link->setNotify(1, true, [&](auto error) { notify.set_value(error); });
    EXPECT_FALSE(await(notify.get_future()));
    EXPECT_EQ(await(notified.get_future()), (std::vector<uint8_t>{0x06, 0x48}));

    // A write the helper never answers is settled when the link goes.
    std::promise<std::optional<korvane::BluetoothATTError>> write;
    link->write(1, {1}, true, [&](auto error) { write.set_value(error); });
    auto error = await(write.get_future());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 14);
    disconnected.get_future().wait();
    EXPECT_TRUE(radio->status().connected.empty());
    dispatch::settle();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().power, MacBluetoothRadio::Status::Power::on);
}

TEST(MacBluetoothRadio, AtMostFiveStartsInSixtySeconds) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    ::setenv("FAKE_BLUETOOTH_EXIT", "1", 1);
    auto radio = MacBluetoothRadio::make(nullptr, FAKE_BLUETOOTH_HELPER);
    auto startOnce = [&] {
        radio->startScan([](auto) {});
        for (int i = 0; i < 500 && radio->isHelperRunning(); ++i) usleep(2000);
    };
    for (int i = 0; i < 7; ++i) startOnce();
    EXPECT_EQ(radio->starts(), 5);
    std::promise<korvane::BluetoothConnection> refused;
    radio->connect(UUID::random(), [&](auto c) { refused.set_value(c); });
    EXPECT_EQ(std::get<std::string>(await(refused.get_future())), "The Bluetooth helper isn't running.");
    clock->advance(60s);
    startOnce();
    EXPECT_EQ(radio->starts(), 6);
    ::unsetenv("FAKE_BLUETOOTH_EXIT");
}

TEST(MacBluetoothRadio, AHelperThatDoesNotStartIsLogged) {
    std::vector<std::string> logged;
    auto previous = setDeviceLogSink([&](const std::string& line) { logged.push_back(line); });
    auto radio = MacBluetoothRadio::make(nullptr, "/nonexistent/Contents/Helpers/BriselBluetooth");
    std::promise<korvane::BluetoothConnection> refused;
    radio->connect(UUID::random(), [&](auto c) { refused.set_value(c); });
    EXPECT_TRUE(std::holds_alternative<std::string>(await(refused.get_future())));
    setDeviceLogSink(previous);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Bluetooth: BriselBluetooth didn't start: 2");
}

TEST(MacBluetoothRadio, AdvertisementsOverflowIntoTheScanResponse) {
    BluetoothWire::Advertisement report;
    report.connectable = false;
    report.localName = "A name that is rather long for an ad";
    report.manufacturerData = std::vector<uint8_t>(20, 0xAB);
    report.txPower = -8;
    auto ad = MacBluetoothRadio::advertisement(report);
    EXPECT_LE(ad.data.size(), 31u);
    EXPECT_LE(ad.scanResponse.size(), 31u);
    ASSERT_GE(ad.data.size(), 22u);
    EXPECT_EQ(ad.data[1], 0xFF);  // manufacturer data first
    EXPECT_EQ(ad.data[23], 0x0A);  // then the transmit power
    ASSERT_GE(ad.scanResponse.size(), 2u);
    EXPECT_EQ(ad.scanResponse[1], 0x08);  // the shortened name
}

}  // namespace
}  // namespace brisel
