#include "hypervisor/bluetooth/BluetoothATTServer.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

BluetoothUUID uuid16(uint16_t value) { return BluetoothUUID(Bytes{uint8_t(value), uint8_t(value >> 8)}); }

// A peripheral whose GATT database and values the test sets; completions come at once, or are
// held when `hold` is set.
class GATTLink final : public BluetoothLink {
public:
    std::optional<std::string> name() const override { return deviceName; }
    std::vector<BluetoothGATTService> services() const override { return gatt; }
    int64_t mtu() const override { return linkMTU; }
    void read(int64_t id, ReadCompletion completion) override {
        ++reads;
        if (hold) held = [completion, value = values[id]] { completion(value); };
        else completion(values[id]);
    }
    void readDescriptor(int64_t id, ReadCompletion completion) override { completion(values[id]); }
    void write(int64_t id, Bytes value, bool withResponse, WriteCompletion completion) override {
        writes.push_back({id, value, withResponse});
        completion(std::nullopt);
    }
    void writeDescriptor(int64_t id, Bytes value, WriteCompletion completion) override {
        writes.push_back({id, value, true});
        completion(std::nullopt);
    }
    void setNotify(int64_t id, bool enabled, WriteCompletion completion) override {
        notifySettings.push_back({id, enabled});
        completion(std::nullopt);
    }
    void setHandlers(std::function<void(int64_t, Bytes)>, std::function<void()>, std::function<void()>) override {}
    void disconnect() override {}

    struct Write {
        int64_t id;
        Bytes value;
        bool withResponse;
    };
    std::optional<std::string> deviceName = "Heart";
    std::vector<BluetoothGATTService> gatt;
    int64_t linkMTU = 185;
    std::map<int64_t, Bytes> values;
    std::vector<Write> writes;
    std::vector<std::pair<int64_t, bool>> notifySettings;
    int reads = 0;
    bool hold = false;
    std::function<void()> held;
};

// A heart-rate service: measurement (notify) at handle 12, its configuration at 13; body sensor
// location (read) at 15; a 128-bit characteristic (read, write) at 17 with a user description
// descriptor at 18.
std::vector<BluetoothGATTService> heartRate() {
    BluetoothGATTService service{uuid16(0x180D), true, {}};
    service.characteristics.push_back({1, uuid16(0x2A37), 0x10, {}});
    service.characteristics.push_back({2, uuid16(0x2A38), 0x02, {}});
    service.characteristics.push_back({3, BluetoothUUID(Bytes(16, 0x42)), 0x0A, {{30, uuid16(0x2901)}}});
    return {service};
}

struct Server {
    explicit Server(std::vector<BluetoothGATTService> services = heartRate(), double pace = 0) {
        link->gatt = std::move(services);
        server = std::make_shared<BluetoothATTServer>(
            link, queue, pace,
            [this](Bytes pdu) {
                std::lock_guard guard(lock);
                sent.push_back(std::move(pdu));
            },
            [this](std::string line) {
                std::lock_guard guard(lock);
                logged.push_back(std::move(line));
            });
    }
    // One PDU in on the queue; what the server sent in answer.
    std::vector<Bytes> ask(Bytes pdu) {
        queue.sync([&] { server->receive(pdu); });
        dispatch::settle();
        std::lock_guard guard(lock);
        return std::exchange(sent, {});
    }
    Bytes one(Bytes pdu) {
        auto answers = ask(std::move(pdu));
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Bytes{} : answers[0];
    }
    std::shared_ptr<GATTLink> link = std::make_shared<GATTLink>();
    dispatch::Queue queue{"Korvane Bluetooth"};
    std::shared_ptr<BluetoothATTServer> server;
    std::mutex lock;
    std::vector<Bytes> sent;
    std::vector<std::string> logged;
};

TEST(BluetoothATTServer, TheDatabaseMirrorsTheLinksServices) {
    Server empty(std::vector<BluetoothGATTService>{});
    EXPECT_EQ(empty.server->attributes().size(), 9u);
    EXPECT_EQ(empty.one({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}),
              (Bytes{0x11, 0x06, 0x01, 0x00, 0x05, 0x00, 0x00, 0x18, 0x06, 0x00, 0x09, 0x00, 0x01, 0x18}));
    Server heart;
    const auto& a = heart.server->attributes();
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(a[9].type, uuid16(0x2800));
    EXPECT_EQ(a[9].groupEnd, 18);
    EXPECT_EQ(a[10].value, (Bytes{0x10, 0x0C, 0x00, 0x37, 0x2A}));
    EXPECT_EQ(a[12].type, uuid16(0x2902)) << "notify without a listed configuration gets one";
    EXPECT_EQ(a[14].type, uuid16(0x2A38));
    EXPECT_EQ(a[17].type, uuid16(0x2901));
    EXPECT_EQ(heart.server->serverMTU(), 185);
    // The name: the link's, a default, or its first 248 bytes.
    EXPECT_EQ(heart.one({0x0A, 0x03, 0x00}), (Bytes{0x0B, 'H', 'e', 'a', 'r', 't'}));
    Server unnamed(std::vector<BluetoothGATTService>{});
    unnamed.link->deviceName.reset();
    unnamed.server->linkServicesChanged();
    const std::string fallback = "Bluetooth device";
    EXPECT_EQ(unnamed.server->attributes()[2].value, Bytes(fallback.begin(), fallback.end()));
    unnamed.link->deviceName = std::string(300, 'x');
    unnamed.server->linkServicesChanged();
    EXPECT_EQ(unnamed.server->attributes()[2].value.size(), 248u);
}

TEST(BluetoothATTServer, DiscoveryAnswers) {
    Server heart;
    const struct {
        const char* name;
        Bytes request, answer;
    } cases[] = {
        {"MTU 10 keeps 23", {0x02, 0x0A, 0x00}, {0x03, 0xB9, 0x00}},
        {"find information stops at the first 128-bit type", {0x04, 0x0E, 0x00, 0xFF, 0xFF},
         {0x05, 0x01, 0x0E, 0x00, 0x03, 0x28, 0x0F, 0x00, 0x38, 0x2A, 0x10, 0x00, 0x03, 0x28}},
        {"find by type value with the base UUID form", 
         {0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0D,
          0x18, 0x00, 0x00},
         {0x07, 0x0A, 0x00, 0x12, 0x00}},
        {"characteristic declarations of one size", {0x08, 0x0A, 0x00, 0xFF, 0xFF, 0x03, 0x28},
         {0x08 + 1, 0x07, 0x0B, 0x00, 0x10, 0x0C, 0x00, 0x37, 0x2A, 0x0E, 0x00, 0x02, 0x0F, 0x00, 0x38, 0x2A}},
        {"a range starting at 0", {0x08, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x28}, {0x01, 0x08, 0x00, 0x00, 0x01}},
        {"nothing found", {0x08, 0x13, 0x00, 0xFF, 0xFF, 0x03, 0x28}, {0x01, 0x08, 0x13, 0x00, 0x0A}},
        {"a group type that is no service", {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x03, 0x28}, {0x01, 0x10, 0x01, 0x00, 0x10}},
        {"a read by type of another length", {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x03}, {0x01, 0x08, 0x00, 0x00, 0x06}},
        {"read of handle 0", {0x0A, 0x00, 0x00}, {0x01, 0x0A, 0x00, 0x00, 0x01}},
        {"an unknown request", {0x20, 0x01}, {0x01, 0x20, 0x00, 0x00, 0x06}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(heart.one(c.request), c.answer);
    }
    EXPECT_EQ(heart.server->mtu(), 23);
    heart.one({0x02, 0xF7, 0x00});
    EXPECT_EQ(heart.server->mtu(), 185);
}

TEST(BluetoothATTServer, ReadsGoToTheLinkAndBlobsUseTheLastRead) {
    Server heart;
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    heart.link->values[2] = big;
    EXPECT_EQ(heart.one({0x0A, 0x0F, 0x00}), (Bytes{0x0B}) + Bytes(big.begin(), big.begin() + 22));
    EXPECT_EQ(heart.one({0x0C, 0x0F, 0x00, 22, 0}), (Bytes{0x0D}) + Bytes(big.begin() + 22, big.begin() + 44));
    EXPECT_EQ(heart.link->reads, 1) << "the blob came from the value last read";
    heart.one({0x0C, 0x0F, 0x00, 0, 0});
    EXPECT_EQ(heart.link->reads, 2) << "offset 0 reads again";
    EXPECT_EQ(heart.one({0x0C, 0x0F, 0x00, 0x2C, 0x01}), (Bytes{0x0D}));
    EXPECT_EQ(heart.one({0x0C, 0x0F, 0x00, 0x2D, 0x01}), (Bytes{0x01, 0x0C, 0x0F, 0x00, 0x07}));
    EXPECT_EQ(heart.one({0x0A, 0x0C, 0x00}), (Bytes{0x01, 0x0A, 0x0C, 0x00, 0x02})) << "no read property";
    // Read By Type of a characteristic's own UUID: the first value, from the link.
    heart.link->values[2] = {0x01};
    EXPECT_EQ(heart.one({0x08, 0x01, 0x00, 0xFF, 0xFF, 0x38, 0x2A}), (Bytes{0x09, 0x03, 0x0F, 0x00, 0x01}));
    EXPECT_EQ(heart.one({0x0E, 0x03, 0x00, 0x0F, 0x00}), (Bytes{0x0F, 'H', 'e', 'a', 'r', 't', 0x01}));
}

TEST(BluetoothATTServer, ConfigurationsDriveTheLinksNotifications) {
    Server heart;
    EXPECT_EQ(heart.one({0x12, 0x0D, 0x00, 0x01, 0x00}), (Bytes{0x13}));
    EXPECT_EQ(heart.one({0x12, 0x0D, 0x00, 0x02, 0x00}), (Bytes{0x13}));
    EXPECT_EQ(heart.one({0x12, 0x0D, 0x00, 0x00, 0x00}), (Bytes{0x13}));
    EXPECT_EQ(heart.link->notifySettings, (std::vector<std::pair<int64_t, bool>>{{1, true}, {1, true}, {1, false}}));
    EXPECT_EQ(heart.one({0x12, 0x0D, 0x00, 0x01, 0x00, 0x00}), (Bytes{0x01, 0x12, 0x0D, 0x00, 0x0D}));
    EXPECT_EQ(heart.one({0x12, 0x0B, 0x00, 0x01}), (Bytes{0x01, 0x12, 0x0B, 0x00, 0x03})) << "a declaration";
    // Notifications as configured: 3 notifies; 2 indicates, one at a time, at most 64 waiting.
    heart.one({0x12, 0x0D, 0x00, 0x03, 0x00});
    heart.queue.sync([&] { heart.server->linkNotification(1, {0x06, 0x48}); });
    EXPECT_EQ(heart.ask({}), (std::vector<Bytes>{{0x1B, 0x0C, 0x00, 0x06, 0x48}}));
    heart.one({0x12, 0x0D, 0x00, 0x02, 0x00});
    heart.queue.sync([&] {
        for (uint8_t i = 0; i < 66; ++i) heart.server->linkNotification(1, {i});
    });
    auto sent = heart.ask({});
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x1D, 0x0C, 0x00, 0}}));
    EXPECT_EQ(heart.ask({0x1E}), (std::vector<Bytes>{{0x1D, 0x0C, 0x00, 2}})) << "the 66th pushed out the first waiting";
}

TEST(BluetoothATTServer, PreparedWritesMergeIntoOneWritePerHandle) {
    Server heart;
    EXPECT_EQ(heart.one({0x16, 0x11, 0x00, 0, 0, 1, 2, 3}), (Bytes{0x17, 0x11, 0x00, 0, 0, 1, 2, 3}));
    heart.one({0x16, 0x11, 0x00, 18, 0, 9});
    EXPECT_EQ(heart.one({0x18, 0x01}), (Bytes{0x19}));
    ASSERT_EQ(heart.link->writes.size(), 1u);
    Bytes merged{1, 2, 3};
    merged.resize(18, 0);
    merged.push_back(9);
    EXPECT_EQ(heart.link->writes[0].value, merged);
    EXPECT_TRUE(heart.link->writes[0].withResponse);
    for (int i = 0; i < 64; ++i) heart.one({0x16, 0x11, 0x00, 0, 0, 1});
    EXPECT_EQ(heart.one({0x16, 0x11, 0x00, 0, 0, 1}), (Bytes{0x01, 0x16, 0x11, 0x00, 0x09}));
    EXPECT_EQ(heart.one({0x18, 0x00}), (Bytes{0x19}));
    EXPECT_EQ(heart.link->writes.size(), 1u) << "cancelled";
    EXPECT_EQ(heart.one({0x16, 0x0F, 0x00, 0, 0, 1}), (Bytes{0x01, 0x16, 0x0F, 0x00, 0x03})) << "read-only";
}

TEST(BluetoothATTServer, AnswersArePacedAndServiceChangedFollowsTheAnswerInFlight) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    Server heart(heartRate(), 0.015);
    // Service Changed indications on: an answer ready at once waits out the pace.
    EXPECT_TRUE(heart.ask({0x12, 0x09, 0x00, 0x02, 0x00}).empty());
    clock->advance(std::chrono::milliseconds(14));
    EXPECT_TRUE(heart.ask({}).empty());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(heart.ask({}), (std::vector<Bytes>{{0x13}}));
    heart.link->hold = true;
    EXPECT_TRUE(heart.ask({0x0A, 0x0F, 0x00}).empty()) << "the link has not answered";
    heart.queue.sync([&] { heart.server->linkServicesChanged(); });
    clock->advance(std::chrono::milliseconds(40));
    heart.queue.sync([&] { heart.link->held(); });
    dispatch::settle();
    auto sent = heart.ask({});
    ASSERT_EQ(sent.size(), 2u) << "a read that took 40 ms is answered at once";
    EXPECT_EQ(sent[0][0], 0x0B);
    EXPECT_EQ(sent[1], (Bytes{0x1D, 0x08, 0x00, 0x01, 0x00, 0xFF, 0xFF}));
    std::lock_guard guard(heart.lock);
    EXPECT_NE(std::find(heart.logged.begin(), heart.logged.end(),
                        "ATT: services changed, 18 attributes now, Service Changed indicated, after the answer in flight"),
              heart.logged.end());
}

}  // namespace
}  // namespace korvane
