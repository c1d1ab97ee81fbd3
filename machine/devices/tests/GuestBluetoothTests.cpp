#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "machine/devices/BluetoothHCILink.h"
#include "machine/devices/GuestBluetooth.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/virtualization/SocketDevice.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = GuestBluetooth::Phase::Kind;
using Status = MacBluetoothRadio::Status;

sockaddr_un address(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Reads `count` bytes within a second of real time; fewer when the link ends or stays quiet.
std::vector<uint8_t> readBytes(int descriptor, size_t count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 500 && bytes.size() < count; ++i) {
        uint8_t buffer[256];
        ssize_t n = ::recv(descriptor, buffer, std::min(sizeof buffer, count - bytes.size()), MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        else usleep(2000);
    }
    return bytes;
}

class GuestBluetoothTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    fs::path folder = fs::path("/tmp") / ("bbt-" + std::to_string(getpid()));
    std::shared_ptr<virtualization::SocketDevice> device;
    std::function<void(Status)> radioStatus;
    std::shared_ptr<GuestBluetooth> bluetooth;
    int listener = -1;

    void SetUp() override {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        device = virtualization::SocketDevice::make(folder);
        bluetooth = GuestBluetooth::make(device, {1, 2, 3, 4, 5, 6}, [this](std::function<void(Status)> status) {
            radioStatus = std::move(status);
            return std::make_shared<korvane::BluetoothFakeRadio>();
        });
    }
    void TearDown() override {
        bluetooth->stop();
        dispatch::settle();
        if (listener >= 0) ::close(listener);
        fs::remove_all(folder);
    }
    void guestListens() {
        fs::create_directories(folder / "vsock");
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto guest = address(virtualization::SocketDevice::guestPortPath(folder, BluetoothHCILink::guestPort));
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&guest), sizeof guest), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    void waitWhile(Kind kind) {
        for (int i = 0; i < 200 && bluetooth->phase().kind == kind; ++i) {
            usleep(2000);
            dispatch::settle();
        }
    }
};

TEST_F(GuestBluetoothTest, ConnectsWithBackOffAndCarriesHCIPackets) {
    bluetooth->start();
    dispatch::settle();
    waitWhile(Kind::connecting);
    EXPECT_EQ(bluetooth->phase().kind, Kind::problem);  // nobody listens: 2 s, then 4 s
    clock->advance(3s);
    guestListens();
    clock->advance(2900ms);
    dispatch::settle();
    EXPECT_FALSE(bluetooth->isLinked()) << "the next try is 6 s after the start";
    clock->advance(100ms);
    waitWhile(Kind::problem);
    waitWhile(Kind::connecting);
    ASSERT_EQ(bluetooth->phase(), (GuestBluetooth::Phase{Kind::ready, GuestBluetooth::readyText}));
    int guest = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(guest, 0);

    // HCI Reset, split across two writes: the controller completes it.
    const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
    ::send(guest, reset, 2, MSG_NOSIGNAL);
    usleep(5000);
    ::send(guest, reset + 2, 2, MSG_NOSIGNAL);
    auto answer = readBytes(guest, 7);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));

    // The guest goes away: the host tries again 2 s later.
    ::close(guest);
    waitWhile(Kind::ready);
    EXPECT_EQ(bluetooth->phase().kind, Kind::connecting);
    clock->advance(2s);
    waitWhile(Kind::connecting);
    EXPECT_EQ(bluetooth->phase().kind, Kind::ready);
    int again = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(again, 0);

    // A packet the guest may not send ends the link.
    const uint8_t event[] = {0x04, 0x0E, 0x00};
    ::send(again, event, sizeof event, MSG_NOSIGNAL);
    waitWhile(Kind::ready);
    EXPECT_EQ(bluetooth->phase().kind, Kind::connecting);
    ::close(again);
}

TEST_F(GuestBluetoothTest, ConnectNowStartsOverAtTwoSeconds) {
    bluetooth->start();
    dispatch::settle();
    waitWhile(Kind::connecting);
    clock->advance(2s);  // second try fails: the next is 4 s away
    dispatch::settle();
    waitWhile(Kind::connecting);
    guestListens();
    bluetooth->connectNow();
    waitWhile(Kind::problem);
    waitWhile(Kind::connecting);
    EXPECT_EQ(bluetooth->phase().kind, Kind::ready);
}

TEST_F(GuestBluetoothTest, HeldPausesTheControllerAndStatusIsReportedOnChange) {
    int statuses = 0;
    bluetooth->onStatus = [&] { ++statuses; };
    bluetooth->setHeld(true);
    dispatch::settle();
    EXPECT_TRUE(bluetooth->controller()->paused());
    bluetooth->setHeld(false);
    dispatch::settle();
    EXPECT_FALSE(bluetooth->controller()->paused());

    Status on{Status::Power::on, {"Heart Rate"}};
    radioStatus(on);
    radioStatus(on);
    dispatch::settle();
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(bluetooth->status(), on);
}

TEST_F(GuestBluetoothTest, StoppedItNeverConnects) {
    guestListens();
    bluetooth->stop();
    bluetooth->start();
    bluetooth->connectNow();
    clock->advance(60s);
    dispatch::settle();
    EXPECT_FALSE(bluetooth->isLinked());
}

TEST(BluetoothHCILinkReader, FramesAndBreaks) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t packets;
        bool broken;
    } cases[] = {
        {{0x01, 0x03, 0x0C, 0x00}, 1, false},
        {{0x01, 0x03, 0x0C, 0x02, 0xAA}, 0, false},                      // waits for its last byte
        {{0x02, 0x01, 0x00, 0x02, 0x00, 0x10, 0x20, 0x01, 0x01, 0x10, 0x00}, 2, false},
        {{0x02, 0x01, 0x00, 0xFE, 0x03}, 0, true},                       // ACL longer than 1021 bytes
        {{0x04, 0x0E, 0x00}, 0, true},                                   // an event from the guest
        {{0x01, 0x01, 0x10, 0x00, 0x09}, 1, true},                       // a good packet, then an unknown type
    };
    for (const auto& c : cases) {
        BluetoothHCILink::Reader reader;
        reader.feed(c.bytes);
        size_t packets = 0;
        while (reader.next()) ++packets;
        EXPECT_EQ(packets, c.packets);
        EXPECT_EQ(reader.isBroken(), c.broken);
    }
}

}  // namespace
}  // namespace brisel
