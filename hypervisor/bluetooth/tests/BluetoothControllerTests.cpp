#include "hypervisor/bluetooth/BluetoothController.h"

#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "platform/dispatch/VirtualClock.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace korvane {
namespace {

std::shared_ptr<BluetoothController> makeController(
    BluetoothController::Mode mode = BluetoothController::Mode::dual) {
    return std::make_shared<BluetoothController>(std::make_shared<BluetoothFakeRadio>(),
                                                 std::array<uint8_t, 6>{6, 5, 4, 3, 2, 1}, mode);
}

TEST(BluetoothController, SettingsAreReadOnceWhenItIsMade) {
    const struct {
        const char* pace;
        const char* trace;
        double attPace;
        bool traced;
    } cases[] = {
        {nullptr, nullptr, 0.015, false},
        {"30", "usb,bluetooth", 0.030, true},
        {"2.5", "bluetoothx", 0.0025, false},
        {"fast", ",bluetooth,", 0.015, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace ? c.pace : "(none)");
        c.pace ? setenv("KORVANE_BLUETOOTH_ATT_PACE_MS", c.pace, 1) : unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
        c.trace ? setenv("KORVANE_TRACE", c.trace, 1) : unsetenv("KORVANE_TRACE");
        auto controller = makeController();
        unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
        unsetenv("KORVANE_TRACE");
        EXPECT_DOUBLE_EQ(controller->attPace(), c.attPace);
        EXPECT_EQ(controller->trace(), c.traced);
        EXPECT_EQ(controller->queue().label(), "Korvane Bluetooth");
    }
}

TEST(BluetoothController, PausingIsDoneOnItsQueue) {
    auto controller = makeController();
    EXPECT_FALSE(controller->paused());
    controller->setPaused(true);
    dispatch::settle();
    EXPECT_TRUE(controller->paused());
    controller->setPaused(true);
    controller->setPaused(false);
    dispatch::settle();
    EXPECT_FALSE(controller->paused());
}

TEST(BluetoothController, ResetLinksAdvancesTheLinkGenerationEachTime) {
    auto controller = makeController();
    EXPECT_EQ(controller->linkGeneration(), 0);
    controller->resetLinks();
    controller->resetLinks();
    // It happens on the queue, after what was queued before.
    controller->queue().sync([&] { EXPECT_EQ(controller->linkGeneration(), 2); });
    std::vector<uint8_t> answer;
    controller->sendEvent = [&](std::vector<uint8_t> event) { answer = std::move(event); };
    controller->receiveCommand({0x03, 0x0C, 0x00});  // HCI Reset drops the links too
    dispatch::settle();
    EXPECT_EQ(controller->linkGeneration(), 3);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

// Collects the events a controller sends, for tests that wait on its queue.
struct Events {
    explicit Events(BluetoothController& controller) {
        controller.sendEvent = [this](std::vector<uint8_t> event) {
            std::lock_guard guard(lock);
            list.push_back(std::move(event));
        };
    }
    std::vector<std::vector<uint8_t>> take() {
        dispatch::settle();
        std::lock_guard guard(lock);
        return std::exchange(list, {});
    }
    std::mutex lock;
    std::vector<std::vector<uint8_t>> list;
};

using Bytes = std::vector<uint8_t>;

Bytes commandPacket(uint16_t opcode, Bytes parameters) {
    Bytes packet{uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    return packet;
}

Bytes complete(uint16_t opcode, Bytes parameters) {
    Bytes event{0x0E, uint8_t(3 + parameters.size()), 0x01, uint8_t(opcode), uint8_t(opcode >> 8)};
    event.insert(event.end(), parameters.begin(), parameters.end());
    return event;
}

TEST(BluetoothController, CommandsItDoesNotKnowAreAnsweredAsUnknown) {
    auto controller = makeController(BluetoothController::Mode::lowEnergy);
    Events events(*controller);
    testing::internal::CaptureStderr();
    controller->receiveCommand({0x03, 0x0C});                    // too short: no answer
    controller->receiveCommand({0x35, 0x0C, 0x00});              // Host Number Of Completed Packets: none
    controller->receiveCommand({0x1A, 0x0C, 0x05, 0x03});        // classic in LE mode; a length past the end
    std::vector<uint8_t> long_(3 + 30, 0x11);
    long_[0] = 0x01;
    long_[1] = 0xFC;
    long_[2] = 30;
    controller->receiveCommand(long_);
    auto sent = events.take();
    std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x01}));
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x01, 0xFC, 0x01}));
    EXPECT_NE(trace.find("command 0x0c1a (OGF 0x03 OCF 0x01a, Write Scan Enable) not supported: 03\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("command 0xfc01 (OGF 0x3f OCF 0x001, vendor-specific) not supported: "
                         "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 \u2026(30)\n"),
              std::string::npos)
        << trace;
}

TEST(BluetoothController, AnswersFromItsSettings) {
    auto controller = makeController();
    Events events(*controller);
    const struct {
        const char* name;
        uint16_t opcode;
        Bytes parameters;
        Bytes answer;  // the whole event
    } cases[] = {
        {"version", 0x1001, {}, complete(0x1001, {0, 0x09, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0x01, 0x00})},
        {"address", 0x1009, {}, complete(0x1009, {0, 6, 5, 4, 3, 2, 1})},
        {"buffer size", 0x1005, {}, complete(0x1005, {0, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x08, 0x00})},
        {"dual features", 0x1003, {}, complete(0x1003, {0, 0xBF, 0x00, 0x00, 0x46, 0xD8, 0x1F, 0x5B, 0x83})},
        {"LE features", 0x2003, {}, complete(0x2003, {0, 0x21, 0, 0, 0, 0, 0, 0, 0})},
        {"short Set Event Mask", 0x0C01, {1, 2, 3, 4, 5, 6, 7}, complete(0x0C01, {0x12})},
        {"suggested length with 2 bytes", 0x2024, {0x10, 0x00}, complete(0x2024, {0})},
        {"suggested length kept", 0x2023, {}, complete(0x2023, {0, 27, 0, 0x48, 0x01})},
        {"write LE host support", 0x0C6D, {1, 0}, complete(0x0C6D, {0})},
        {"write simple pairing", 0x0C56, {1}, complete(0x0C56, {0})},
        {"host features page", 0x1004, {1}, complete(0x1004, {0, 1, 1, 0x03, 0, 0, 0, 0, 0, 0, 0})},
        {"write name", 0x0C13, {'K', 'o'}, complete(0x0C13, {0})},
        {"reset", 0x0C03, {}, complete(0x0C03, {0})},
        {"host features cleared by reset", 0x1004, {1}, complete(0x1004, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"RSSI of no link", 0x1405, {0x40, 0x00}, complete(0x1405, {0x02, 0x40, 0x00, 0x00})},
        {"LTK reply refused", 0x201A, {0x40, 0x00}, complete(0x201A, {0x0C, 0x40, 0x00})},
        {"remote version of no link", 0x041D, {0x40, 0x00}, Bytes{0x0F, 0x04, 0x02, 0x01, 0x1D, 0x04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->receiveCommand(commandPacket(c.opcode, c.parameters));
        auto sent = events.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.answer);
    }
    // The name outlives the reset, padded to 248 bytes.
    controller->receiveCommand(commandPacket(0x0C14, {}));
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u + 3 + 1 + 248);
    EXPECT_EQ(sent[0][6], 'K');
    EXPECT_EQ(sent[0][7], 'o');
    EXPECT_EQ(sent[0][8], 0);
}

TEST(BluetoothController, TheSupportedCommandsFollowTheMode) {
    auto dual = makeController(), le = makeController(BluetoothController::Mode::lowEnergy);
    const auto both = dual->supportedCommands(), leOnly = le->supportedCommands();
    EXPECT_TRUE(both[7] & 0x80) << "Write Scan Enable";
    EXPECT_FALSE(leOnly[7] & 0x80);
    EXPECT_TRUE(leOnly[5] & 0x80) << "Reset";
    EXPECT_TRUE(leOnly[27] & 0x40) << "LE Encrypt";
    EXPECT_TRUE(leOnly[14] & 0x08) << "Read Local Version Information";
    Events events(*le);
    le->receiveCommand(commandPacket(0x1002, {}));
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 6u + 64);
    EXPECT_EQ(Bytes(sent[0].begin() + 6, sent[0].end()), Bytes(leOnly.begin(), leOnly.end()));
    le->receiveCommand(commandPacket(0x1003, {}));
    EXPECT_EQ(events.take()[0], complete(0x1003, {0, 0, 0, 0, 0, 0x60, 0, 0, 0}));
}

// The Bluetooth standard's sample data for its e function: key 4C68384139F574D836BCF34E9DFB01BF,
// plaintext 0213243546576879acbdcedfe0f10213, encrypted 99ad1b5226a37e3e058e3b8e27c2c666, all sent
// least significant octet first.
TEST(BluetoothController, LEEncryptRunsAES128OverReversedBlocks) {
    auto controller = makeController();
    Events events(*controller);
    auto reversed = [](const char* hex) {
        Bytes bytes;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        return Bytes(bytes.rbegin(), bytes.rend());
    };
    Bytes parameters = reversed("4C68384139F574D836BCF34E9DFB01BF");
    Bytes plain = reversed("0213243546576879acbdcedfe0f10213");
    parameters.insert(parameters.end(), plain.begin(), plain.end());
    controller->receiveCommand(commandPacket(0x2017, parameters));
    Bytes expected{0};
    Bytes cipher = reversed("99ad1b5226a37e3e058e3b8e27c2c666");
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], complete(0x2017, expected));
    controller->receiveCommand(commandPacket(0x2018, {}));
    sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 6u + 8);
}

TEST(BluetoothController, InquiryCompletesWithinFiveSecondsAndMasksApply) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto controller = makeController();
    Events events(*controller);
    controller->receiveCommand(commandPacket(0x0401, {0x33, 0x8B, 0x9E, 0x30, 0x00}));
    auto sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}));
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_TRUE(events.take().empty());
    clock->advance(std::chrono::milliseconds(1));
    sent = events.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x01, 0x01, 0x00}));
    // With every event masked, the status still comes and the completion does not.
    controller->receiveCommand(commandPacket(0x0C01, Bytes(8, 0)));
    controller->receiveCommand(commandPacket(0x0401, {0x33, 0x8B, 0x9E, 0x01, 0x00}));
    clock->advance(std::chrono::seconds(2));
    sent = events.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Bytes{0x0F, 0x04, 0x00, 0x01, 0x01, 0x04}));
    // Inquiry Cancel stops a pending inquiry.
    controller->receiveCommand(commandPacket(0x0C01, Bytes(8, 0xFF)));
    controller->receiveCommand(commandPacket(0x0401, {0x33, 0x8B, 0x9E, 0x01, 0x00}));
    controller->receiveCommand(commandPacket(0x0402, {}));
    clock->advance(std::chrono::seconds(2));
    sent = events.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], complete(0x0402, {0}));
}

// A radio whose scan and connections the test drives by hand.
class ScriptedRadio final : public BluetoothRadio {
public:
    void startScan(std::function<void(BluetoothAdvertisement)> report) override {
        std::lock_guard guard(lock);
        this->report = std::move(report);
        ++starts;
    }
    void stopScan() override {
        std::lock_guard guard(lock);
        report = nullptr;
        ++stops;
    }
    void connect(const brisel::UUID& device, std::function<void(BluetoothConnection)> completion) override {
        std::lock_guard guard(lock);
        pending[device] = std::move(completion);
    }
    void cancelConnect(const brisel::UUID& device) override {
        std::lock_guard guard(lock);
        cancelled.push_back(device);
    }
    bool scanning() {
        std::lock_guard guard(lock);
        return report != nullptr;
    }
    void advertise(BluetoothAdvertisement advertisement) {
        std::function<void(BluetoothAdvertisement)> to;
        {
            std::lock_guard guard(lock);
            to = report;
        }
        ASSERT_TRUE(to) << "the radio is not scanning";
        to(std::move(advertisement));
        dispatch::settle();
    }
    void complete(const brisel::UUID& device, BluetoothConnection outcome) {
        std::function<void(BluetoothConnection)> completion;
        {
            std::lock_guard guard(lock);
            completion = pending[device];
        }
        ASSERT_TRUE(completion);
        completion(std::move(outcome));
        dispatch::settle();
    }
    std::mutex lock;
    std::function<void(BluetoothAdvertisement)> report;
    int starts = 0, stops = 0;
    std::map<brisel::UUID, std::function<void(BluetoothConnection)>> pending;
    std::vector<brisel::UUID> cancelled;
};

class ScriptedLink final : public BluetoothLink {
public:
    std::optional<std::string> name() const override { return "peripheral"; }
    std::vector<BluetoothGATTService> services() const override { return gatt; }
    int64_t mtu() const override { return linkMTU; }
    void read(int64_t, ReadCompletion completion) override {
        if (value.empty()) completion(BluetoothATTError{0x02});
        else completion(value);
    }
    void readDescriptor(int64_t, ReadCompletion completion) override { completion(BluetoothATTError{0x02}); }
    void write(int64_t, std::vector<uint8_t>, bool, WriteCompletion completion) override { completion(std::nullopt); }
    void writeDescriptor(int64_t, std::vector<uint8_t>, WriteCompletion completion) override { completion(std::nullopt); }
    void setNotify(int64_t, bool, WriteCompletion completion) override { completion(std::nullopt); }
    void setHandlers(std::function<void(int64_t, std::vector<uint8_t>)>, std::function<void()> disconnected,
                     std::function<void()>) override {
        this->disconnected = std::move(disconnected);
    }
    void disconnect() override { ++disconnects; }
    std::function<void()> disconnected;
    std::atomic<int> disconnects{0};
    std::vector<BluetoothGATTService> gatt;
    int64_t linkMTU = 23;
    std::vector<uint8_t> value;
};

brisel::UUID deviceID(uint8_t n) {
    std::array<uint8_t, 16> bytes{};
    bytes.fill(n);
    return brisel::UUID(bytes);
}

// A controller on a scripted radio whose host has switched on every LE event it uses.
struct Central {
    Central() : radio(std::make_shared<ScriptedRadio>()) {
        controller = std::make_shared<BluetoothController>(radio, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6},
                                                           BluetoothController::Mode::lowEnergy);
        events = std::make_unique<Events>(*controller);
        send(0x0C01, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F});
        send(0x2001, {0x5F, 0x00, 0, 0, 0, 0, 0, 0});  // subevents 1-5 and 7
        events->take();
    }
    std::vector<Bytes> send(uint16_t opcode, Bytes parameters) {
        controller->receiveCommand(commandPacket(opcode, std::move(parameters)));
        return events->take();
    }
    Bytes createConnection(uint8_t filterPolicy, const std::array<uint8_t, 6>& peer) {
        Bytes p(25, 0);
        p[4] = filterPolicy;
        p[5] = 1;
        std::copy(peer.begin(), peer.end(), p.begin() + 6);
        p[15] = 0x18;  // interval max
        p[19] = 0x48;  // supervision timeout
        return p;
    }
    std::shared_ptr<ScriptedRadio> radio;
    std::shared_ptr<BluetoothController> controller;
    std::unique_ptr<Events> events;
};

BluetoothAdvertisement advert(uint8_t n, bool connectable, Bytes data, Bytes response = {}) {
    return BluetoothAdvertisement{deviceID(n), connectable, -50, std::move(data), std::move(response)};
}

// The report types of LE Advertising Report events, in order.
std::vector<int> reportTypes(const std::vector<Bytes>& events) {
    std::vector<int> types;
    for (const auto& e : events)
        if (e.size() > 4 && e[0] == 0x3E && e[2] == 0x02) types.push_back(e[4]);
    return types;
}

TEST(BluetoothCentral, DeviceAddressesAreStableRandomStaticAddresses) {
    for (uint8_t n : {0, 1, 0x7F, 0xFF}) {
        auto address = BluetoothController::deviceAddress(deviceID(n));
        EXPECT_GE(address[5], 0xC0);
        EXPECT_EQ(address, BluetoothController::deviceAddress(deviceID(n)));
    }
    EXPECT_NE(BluetoothController::deviceAddress(deviceID(1)), BluetoothController::deviceAddress(deviceID(2)));
}

TEST(BluetoothCentral, ScanningReportsAdvertisementsOnceEachWithDuplicatesFiltered) {
    Central central;
    central.send(0x200B, {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00});  // active
    EXPECT_EQ(central.send(0x200C, {0x01, 0x01}), (std::vector<Bytes>{complete(0x200C, {0})}));
    EXPECT_TRUE(central.radio->scanning());
    EXPECT_EQ(central.send(0x200B, {0x00, 0, 0, 0, 0, 0, 0}), (std::vector<Bytes>{complete(0x200B, {0x0C})}))
        << "no new parameters while scanning";
    central.radio->advertise(advert(1, true, {0x02, 0x01, 0x06}, {0x03, 0x09, 'a', 'b'}));
    central.radio->advertise(advert(1, true, {0x02, 0x01, 0x06}, {0x03, 0x09, 'a', 'b'}));
    EXPECT_EQ(reportTypes(central.events->take()), (std::vector<int>{0x00, 0x04}));
    central.radio->advertise(advert(2, false, Bytes(40, 0x11)));
    auto events = central.events->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][4], 0x03);
    EXPECT_EQ(events[0][12], 31) << "the payload is cut to 31 bytes";
    EXPECT_EQ(events[0].size(), 13u + 31 + 1);
    // Off and on again: reported anew.
    central.send(0x200C, {0x00, 0x00});
    EXPECT_FALSE(central.radio->scanning());
    central.send(0x200C, {0x01, 0x01});
    central.radio->advertise(advert(1, true, {0x02, 0x01, 0x06}, {0x03, 0x09, 'a', 'b'}));
    EXPECT_EQ(reportTypes(central.events->take()), (std::vector<int>{0x00, 0x04}));
}

TEST(BluetoothCentral, APassiveScanNeverReportsScanResponses) {
    Central central;
    central.send(0x200C, {0x01, 0x00});
    central.radio->advertise(advert(1, true, {0x02, 0x01, 0x06}, {0x03, 0x09, 'a', 'b'}));
    central.radio->advertise(advert(3, false, {0x02, 0x01, 0x04}, {0x03, 0x09, 'c', 'd'}));
    EXPECT_EQ(reportTypes(central.events->take()), (std::vector<int>{0x00, 0x02}));
}

TEST(BluetoothCentral, PausingStopsTheRadioScanAndResumingStartsIt) {
    Central central;
    central.send(0x200C, {0x01, 0x00});
    central.controller->setPaused(true);
    dispatch::settle();
    EXPECT_FALSE(central.radio->scanning());
    central.controller->setPaused(false);
    dispatch::settle();
    EXPECT_TRUE(central.radio->scanning());
    EXPECT_EQ(central.radio->starts, 2);
}

TEST(BluetoothCentral, ConnectingToAnUnheardAddressWaitsForItsAdvertisement) {
    Central central;
    const auto address = BluetoothController::deviceAddress(deviceID(7));
    auto sent = central.send(0x200D, central.createConnection(0, address));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x0F, 0x04, 0x00, 0x01, 0x0D, 0x20}));
    EXPECT_TRUE(central.radio->scanning()) << "scans until the address is heard";
    EXPECT_EQ(central.send(0x200D, central.createConnection(0, address))[0], (Bytes{0x0F, 0x04, 0x0C, 0x01, 0x0D, 0x20}));
    central.radio->advertise(advert(7, true, {0x02, 0x01, 0x06}));
    EXPECT_FALSE(central.radio->scanning()) << "nothing else is wanted and the guest is not scanning";
    auto link = std::make_shared<ScriptedLink>();
    central.radio->complete(deviceID(7), link);
    sent = central.events->take();
    ASSERT_EQ(sent.size(), 1u);
    Bytes expected{0x3E, 19, 0x01, 0x00, 0x40, 0x00, 0x00, 0x01};
    expected.insert(expected.end(), address.begin(), address.end());
    expected.insert(expected.end(), {0x18, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00});
    EXPECT_EQ(sent[0], expected);
    // Data length and connection update on the open link; unknown handles answer 02.
    sent = central.send(0x2022, {0x40, 0x00, 0xF4, 0x01, 0x48, 0x08});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][5], 0xFB) << "500 octets are 251";
    sent = central.send(0x2022, {0x40, 0x00, 0x0A, 0x00, 0x48, 0x08});
    EXPECT_EQ(sent[1][5], 27) << "10 octets are 27";
    EXPECT_EQ(central.send(0x2022, {0x41, 0x00, 0x1B, 0x00, 0x48, 0x08}), (std::vector<Bytes>{complete(0x2022, {0x02, 0x41, 0x00})}));
    sent = central.send(0x2013, {0x40, 0x00, 0x10, 0x00, 0x20, 0x00, 0x01, 0x00, 0x64, 0x00, 0, 0, 0, 0});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Bytes{0x3E, 0x0A, 0x03, 0x00, 0x40, 0x00, 0x20, 0x00, 0x01, 0x00, 0x64, 0x00}));
    // Disconnect: status, then the end with reason 0x16; the link's own drop later sends nothing.
    sent = central.send(0x0406, {0x40, 0x00, 0x13});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x0F, 0x04, 0x00, 0x01, 0x06, 0x04}));
    EXPECT_EQ(sent[1], (Bytes{0x05, 0x04, 0x00, 0x40, 0x00, 0x16}));
    EXPECT_EQ(link->disconnects, 1);
    link->disconnected();
    EXPECT_TRUE(central.events->take().empty());
}

TEST(BluetoothCentral, AnAcceptListConnectionTakesTheFirstAndLetsTheOthersGo) {
    Central central;
    central.send(0x200C, {0x01, 0x00});
    for (uint8_t n : {1, 2, 3}) {
        central.radio->advertise(advert(n, true, {0x02, 0x01, 0x06}));
        auto address = BluetoothController::deviceAddress(deviceID(n));
        Bytes entry{0x01};
        entry.insert(entry.end(), address.begin(), address.end());
        central.send(0x2011, entry);
    }
    central.send(0x200C, {0x00, 0x00});
    central.events->take();
    central.send(0x200D, central.createConnection(1, {}));
    EXPECT_EQ(central.radio->pending.size(), 3u);
    auto winner = std::make_shared<ScriptedLink>(), late = std::make_shared<ScriptedLink>();
    central.radio->complete(deviceID(2), winner);
    auto sent = central.events->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], 0x00);
    EXPECT_EQ(central.radio->cancelled.size(), 2u);
    central.radio->complete(deviceID(3), late);
    EXPECT_EQ(late->disconnects, 1) << "a completion after the attempt ended is let go";
    EXPECT_TRUE(central.events->take().empty());
    // The peripheral drops the winning link.
    winner->disconnected();
    dispatch::settle();
    EXPECT_EQ(central.events->take(), (std::vector<Bytes>{{0x05, 0x04, 0x00, 0x40, 0x00, 0x13}}));
}

TEST(BluetoothCentral, FailuresEndTheAttemptOnlyWhenNothingIsLeftAndCancelAnswersFirst) {
    Central central;
    central.send(0x200C, {0x01, 0x00});
    for (uint8_t n : {1, 2}) {
        central.radio->advertise(advert(n, true, {}));
        auto address = BluetoothController::deviceAddress(deviceID(n));
        Bytes entry{0x01};
        entry.insert(entry.end(), address.begin(), address.end());
        central.send(0x2011, entry);
    }
    central.send(0x200C, {0x00, 0x00});
    central.events->take();
    central.send(0x200D, central.createConnection(1, {}));
    central.radio->complete(deviceID(1), std::string("timed out"));
    EXPECT_TRUE(central.events->take().empty());
    central.radio->complete(deviceID(2), std::string("timed out"));
    auto sent = central.events->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], 0x3E);
    // A cancel answers before the completion with status 02.
    central.send(0x200D, central.createConnection(1, {}));
    sent = central.send(0x200E, {});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], complete(0x200E, {0}));
    EXPECT_EQ(sent[1][2], 0x01);
    EXPECT_EQ(sent[1][3], 0x02);
    EXPECT_EQ(central.send(0x200E, {}), (std::vector<Bytes>{complete(0x200E, {0x0C})}));
    // A full accept list refuses a seventeenth entry.
    central.send(0x2010, {});
    for (uint8_t n = 0; n < 16; ++n) central.send(0x2011, {0x00, n, 0, 0, 0, 0, 0});
    EXPECT_EQ(central.send(0x2011, {0x00, 99, 0, 0, 0, 0, 0}), (std::vector<Bytes>{complete(0x2011, {0x07})}));
}

// A central with one open link (handle 0x0040) whose ACL data the test sends and reads.
struct LinkedCentral : Central {
    LinkedCentral() {
        controller->sendACL = [this](std::vector<uint8_t> packet) {
            std::lock_guard guard(aclLock);
            acl.push_back(std::move(packet));
        };
        send(0x200C, {0x01, 0x00});
        radio->advertise(advert(9, true, {}));
        send(0x200C, {0x00, 0x00});
        send(0x200D, createConnection(0, BluetoothController::deviceAddress(deviceID(9))));
        radio->complete(deviceID(9), link);
        events->take();
    }
    // Sends one ACL packet; returns the ACL packets the controller answered with.
    std::vector<Bytes> data(Bytes packet) {
        controller->receiveACL(std::move(packet));
        dispatch::settle();
        std::lock_guard guard(aclLock);
        return std::exchange(acl, {});
    }
    static Bytes frame(uint16_t channel, Bytes payload, uint16_t handle = 0x0040, int boundary = 2) {
        Bytes l2cap{uint8_t(payload.size()), uint8_t(payload.size() >> 8), uint8_t(channel), uint8_t(channel >> 8)};
        l2cap.insert(l2cap.end(), payload.begin(), payload.end());
        return packet(l2cap, handle, boundary);
    }
    static Bytes packet(const Bytes& data, uint16_t handle = 0x0040, int boundary = 2) {
        Bytes acl{uint8_t(handle), uint8_t((handle >> 8) | boundary << 4), uint8_t(data.size()), uint8_t(data.size() >> 8)};
        acl.insert(acl.end(), data.begin(), data.end());
        return acl;
    }
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::mutex aclLock;
    std::vector<Bytes> acl;
};

TEST(BluetoothL2CAP, EveryPacketIsCountedAndClosedHandlesAreDropped) {
    LinkedCentral central;
    central.data({0x40, 0x20, 0x00});
    EXPECT_TRUE(central.events->take().empty()) << "a 3-byte packet is no packet";
    EXPECT_TRUE(central.data({0xFF, 0x2E, 0x00, 0x00}).empty());
    EXPECT_EQ(central.events->take(), (std::vector<Bytes>{{0x13, 0x05, 0x01, 0xFF, 0x0E, 0x01, 0x00}}));
}

TEST(BluetoothL2CAP, SMPAndSignalingAreAnsweredOnTheirChannels) {
    LinkedCentral central;
    const struct {
        const char* name;
        uint16_t channel;
        Bytes request;
        std::vector<Bytes> answers;
    } cases[] = {
        {"pairing request", 0x0006, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07},
         {LinkedCentral::frame(0x0006, {0x05, 0x05})}},
        {"pairing public key", 0x0006, {0x0C, 1, 2, 3}, {}},
        {"connection parameter update", 0x0005, {0x12, 0x07, 0x08, 0x00, 0x06, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x48, 0x00},
         {LinkedCentral::frame(0x0005, {0x01, 0x07, 0x02, 0x00, 0x00, 0x00})}},
        {"disconnection request", 0x0005, {0x06, 0x09, 0x04, 0x00, 0x40, 0x00, 0x41, 0x00},
         {LinkedCentral::frame(0x0005, {0x07, 0x09, 0x04, 0x00, 0x40, 0x00, 0x41, 0x00})}},
        {"short disconnection request", 0x0005, {0x06, 0x0A, 0x00, 0x00},
         {LinkedCentral::frame(0x0005, {0x01, 0x0A, 0x02, 0x00, 0x00, 0x00})}},
        {"credit based connection", 0x0005, {0x14, 0x0B, 0x0A, 0x00, 0x80, 0x00, 0x40, 0x00, 0x17, 0x00, 0x17, 0x00, 0x01, 0x00},
         {LinkedCentral::frame(0x0005, {0x15, 0x0B, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00})}},
        {"a response", 0x0005, {0x13, 0x0C, 0x02, 0x00, 0x00, 0x00}, {}},
        {"another channel", 0x0040, {1, 2, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(central.data(LinkedCentral::frame(c.channel, c.request)), c.answers);
        EXPECT_EQ(central.events->take(), (std::vector<Bytes>{{0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00}}));
    }
}

TEST(BluetoothL2CAP, ATTRequestsReachTheConnectionsServer) {
    setenv("KORVANE_BLUETOOTH_ATT_PACE_MS", "0", 1);  // answers without waiting out a pace
    LinkedCentral central;
    unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
    const std::string name = "peripheral";
    Bytes read{0x0B};
    read.insert(read.end(), name.begin(), name.end());
    EXPECT_EQ(central.data(LinkedCentral::frame(0x0004, {0x0A, 0x03, 0x00})),
              (std::vector<Bytes>{LinkedCentral::frame(0x0004, read)}));
    // A 300-byte ATT PDU leaves as 251 bytes with boundary 10 and 53 with boundary 01.
    BluetoothGATTService service{BluetoothUUID(Bytes{0x0D, 0x18}), true, {}};
    service.characteristics.push_back({1, BluetoothUUID(Bytes{0x38, 0x2A}), 0x02, {}});
    central.link->gatt = {service};
    central.link->linkMTU = 517;
    central.link->value.assign(299, 0x77);
    central.link->disconnected();
    dispatch::settle();
    central.send(0x200D, central.createConnection(0, BluetoothController::deviceAddress(deviceID(9))));
    central.radio->complete(deviceID(9), central.link);
    central.events->take();
    central.data(LinkedCentral::frame(0x0004, {0x02, 0x05, 0x02}, 0x0041));
    auto pieces = central.data(LinkedCentral::frame(0x0004, {0x0A, 0x0C, 0x00}, 0x0041));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(Bytes(pieces[0].begin(), pieces[0].begin() + 4), (Bytes{0x41, 0x20, 251, 0}));
    EXPECT_EQ(Bytes(pieces[1].begin(), pieces[1].begin() + 4), (Bytes{0x41, 0x10, 53, 0}));
    EXPECT_EQ(Bytes(pieces[0].begin() + 4, pieces[0].begin() + 9), (Bytes{0x2C, 0x01, 0x04, 0x00, 0x0B})) << "a 300-byte PDU";
    // After the link ends its server sends nothing.
    central.link->disconnected();
    dispatch::settle();
    EXPECT_TRUE(central.data(LinkedCentral::frame(0x0004, {0x0A, 0x03, 0x00}, 0x0041)).empty());
}

TEST(BluetoothL2CAP, FramesAreReassembledFromFragments) {
    LinkedCentral central;
    const Bytes pairing = LinkedCentral::frame(0x0006, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    const Bytes l2cap(pairing.begin() + 4, pairing.end());
    const std::vector<Bytes> failed{LinkedCentral::frame(0x0006, {0x05, 0x05})};
    // A continuation with no start is dropped; the start that follows is handled.
    EXPECT_TRUE(central.data(LinkedCentral::packet(l2cap, 0x0040, 1)).empty());
    EXPECT_TRUE(central.data(LinkedCentral::packet(Bytes(l2cap.begin(), l2cap.begin() + 5))).empty());
    EXPECT_EQ(central.data(LinkedCentral::packet(Bytes(l2cap.begin() + 5, l2cap.end()), 0x0040, 1)), failed);
    // Two frames in one packet: both, in order.
    Bytes two = l2cap;
    two.insert(two.end(), l2cap.begin(), l2cap.end());
    EXPECT_EQ(central.data(LinkedCentral::packet(two)), (std::vector<Bytes>{failed[0], failed[0]}));
}

TEST(BluetoothController, WorkOutlivingTheControllerDoesNothing) {
    auto controller = makeController();
    dispatch::Queue queue = controller->queue();
    queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    controller->resetLinks();
    controller->receiveCommand({0x03, 0x0C, 0x00});
    controller.reset();
    dispatch::settle();
}

}  // namespace
}  // namespace korvane
