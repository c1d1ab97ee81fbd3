#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "hypervisor/bluetooth/FakeHeartRateLink.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Fixture {
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    void advance(dispatch::Duration by) {
        dispatch::settle();
        clock->advance(by);
        dispatch::settle();
    }
};

TEST(BluetoothFakeRadio, AdvertisesEveryFifthOfASecondUntilStopped) {
    Fixture fixture;
    auto radio = std::make_shared<BluetoothFakeRadio>();
    EXPECT_EQ(radio->queue().label(), "Korvane fake Bluetooth radio");
    std::mutex lock;
    std::vector<BluetoothAdvertisement> heard;
    radio->startScan([&](BluetoothAdvertisement advertisement) {
        std::lock_guard guard(lock);
        heard.push_back(std::move(advertisement));
    });
    fixture.advance(0ms);
    fixture.advance(1800ms);
    radio->stopScan();
    fixture.advance(1s);
    std::lock_guard guard(lock);
    ASSERT_EQ(heard.size(), 10u);
    EXPECT_EQ(heard[0].rssi, -49);
    EXPECT_EQ(heard[6].rssi, -48);
    EXPECT_EQ(heard[7].rssi, -49);
    EXPECT_EQ(heard[0].device.string(), "42525A4C-4254-4641-4B45-485254000001");
    EXPECT_TRUE(heard[0].connectable);
    EXPECT_LE(heard[0].data.size(), 31u);
    EXPECT_LE(heard[0].scanResponse.size(), 31u);
    Bytes expected{0x02, 0x01, 0x06, 0x05, 0x03, 0x0D, 0x18, 0x0F, 0x18, 0x12, 0x09};
    for (char c : std::string("Brisel Heart Rate")) expected.push_back(uint8_t(c));
    EXPECT_EQ(heard[0].data, expected);
    EXPECT_EQ(heard[0].scanResponse,
              (Bytes{0x02, 0x0A, 0x00, 0x03, 0x19, 0x41, 0x03, 0x09, 0xFF, 0xFF, 0xFF, 'B', 'r', 'i', 's', 'e', 'l'}));
}

TEST(BluetoothFakeRadio, ConnectsOnlyToTheFakeDeviceUnlessCancelled) {
    Fixture fixture;
    auto radio = std::make_shared<BluetoothFakeRadio>();
    std::mutex lock;
    std::vector<std::string> outcomes;
    auto record = [&](std::string name) {
        return [&, name](BluetoothConnection connection) {
            std::lock_guard guard(lock);
            outcomes.push_back(name + (std::holds_alternative<std::shared_ptr<BluetoothLink>>(connection) ? " linked"
                                                                                                          : " failed"));
        };
    };
    const brisel::UUID fake = BluetoothFakeRadio::fakeDevice();
    radio->connect(brisel::UUID::random(), record("stranger"));
    radio->connect(fake, record("first"));
    radio->connect(fake, record("second"));
    fixture.advance(99ms);
    EXPECT_TRUE(outcomes.empty());
    fixture.advance(1ms);
    radio->connect(fake, record("cancelled"));
    radio->cancelConnect(fake);
    fixture.advance(1s);
    std::lock_guard guard(lock);
    EXPECT_EQ(outcomes, std::vector<std::string>{"first linked"});
}

TEST(FakeHeartRateLink, ReadsAndWrites) {
    Fixture fixture;
    auto link = std::make_shared<FakeHeartRateLink>();
    EXPECT_EQ(link->name(), "Brisel Heart Rate");
    EXPECT_EQ(link->mtu(), 185);
    ASSERT_EQ(link->services().size(), 4u);
    EXPECT_EQ(link->services()[3].characteristics[0].uuid.bytes().size(), 16u);
    std::mutex lock;
    std::vector<std::string> log;
    auto read = [&](int64_t id, bool descriptor = false) {
        auto done = [&, id](std::variant<Bytes, BluetoothATTError> result) {
            std::lock_guard guard(lock);
            if (auto* error = std::get_if<BluetoothATTError>(&result))
                log.push_back(std::to_string(id) + " error " + std::to_string(error->code));
            else
                log.push_back(std::to_string(id) + " " + std::to_string(std::get<Bytes>(result).size()) + " bytes");
        };
        descriptor ? link->readDescriptor(id, done) : link->read(id, done);
    };
    auto write = [&](int64_t id, Bytes value) {
        link->write(id, value, true, [&, id](std::optional<BluetoothATTError> error) {
            std::lock_guard guard(lock);
            log.push_back(std::to_string(id) + (error ? " write error " + std::to_string(error->code) : " written"));
        });
    };
    read(2);
    read(7);
    read(9);
    read(1);
    read(107, true);
    read(101, true);
    write(3, {0x01});
    write(3, {0x02});
    write(1, {0x00});
    dispatch::settle();
    std::lock_guard guard(lock);
    EXPECT_EQ(log, (std::vector<std::string>{"2 1 bytes", "7 300 bytes", "9 error 2", "1 error 2", "107 10 bytes",
                                             "101 error 2", "3 written", "3 write error 128", "1 write error 3"}));
}

TEST(FakeHeartRateLink, TheAddedServiceAndEchoes) {
    Fixture fixture;
    auto link = std::make_shared<FakeHeartRateLink>();
    std::mutex lock;
    int changes = 0;
    std::vector<std::pair<int64_t, Bytes>> notified;
    link->setHandlers(
        [&](int64_t id, Bytes value) {
            std::lock_guard guard(lock);
            notified.emplace_back(id, std::move(value));
        },
        [] {}, [&] { ++changes; });
    link->setNotify(8, true, [](std::optional<BluetoothATTError> error) { EXPECT_FALSE(error); });
    link->setNotify(2, true, [](std::optional<BluetoothATTError> error) { ASSERT_TRUE(error); EXPECT_EQ(error->code, 6); });
    link->write(8, {0x12, 0x34}, false, [](std::optional<BluetoothATTError>) {});
    link->write(8, {0xFF, 0x5C}, true, [](std::optional<BluetoothATTError>) {});
    dispatch::settle();
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(link->services().size(), 5u);
    EXPECT_EQ(link->services()[4].uuid.bytes(), (Bytes{0x16, 0x18}));
    std::lock_guard guard(lock);
    EXPECT_EQ(notified, (std::vector<std::pair<int64_t, Bytes>>{{8, {0x12, 0x34}}}));
}

TEST(FakeHeartRateLink, HeartBeatsEverySecondWhileNotifying) {
    Fixture fixture;
    auto link = std::make_shared<FakeHeartRateLink>();
    std::mutex lock;
    std::vector<std::pair<int64_t, Bytes>> notified;
    link->setHandlers(
        [&](int64_t id, Bytes value) {
            std::lock_guard guard(lock);
            notified.emplace_back(id, std::move(value));
        },
        [] {}, [] {});
    link->setNotify(4, true, [](std::optional<BluetoothATTError>) {});
    link->setNotify(1, true, [](std::optional<BluetoothATTError>) {});
    fixture.advance(999ms);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(notified, (std::vector<std::pair<int64_t, Bytes>>{{4, {0x5A}}}));
    }
    fixture.advance(2001ms);
    link->setNotify(1, false, [](std::optional<BluetoothATTError>) {});
    fixture.advance(5s);
    link->disconnect();
    fixture.advance(5s);
    std::lock_guard guard(lock);
    EXPECT_EQ(notified, (std::vector<std::pair<int64_t, Bytes>>{
                            {4, {0x5A}}, {1, {0x00, 67}}, {1, {0x00, 74}}, {1, {0x00, 81}}}));
}

}  // namespace
}  // namespace korvane
