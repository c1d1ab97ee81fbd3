#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "helpers/bluetooth/wire/BluetoothWire.h"

namespace BluetoothWire {
namespace {

const char* const device = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

bool decodesRequest(const std::string& json) { return std::holds_alternative<Request>(decodeRequest(json)); }
bool decodesEvent(const std::string& json) { return std::holds_alternative<Event>(decodeEvent(json)); }

TEST(BluetoothWire, RequestsDecodeOnlyWithExactlyOneCase) {
    const struct {
        std::string json;
        bool decodes;
        bool keyCount;  // fails with the key-count message
    } cases[] = {
        {R"({"stopScan":{}})", true, false},
        {R"({"stopScan":{"x":1}})", true, false},
        {R"({"stopScan":null})", false, false},
        {R"({"stopScan":true})", false, false},
        {R"({})", false, true},
        {R"({"scan":{}})", false, true},
        {R"({"startScan":{},"stopScan":{}})", false, true},
        {R"({"startScan":{},"extra":5})", true, false},
        {std::string(R"({"write":{"device":")") + device + R"(","characteristic":9,"value":"","withResponse":false,"tag":13}})", true, false},
        {std::string(R"({"read":{"device":")") + device + R"(","characteristic":7,"tag":-1}})", false, false},
        {std::string(R"({"read":{"device":")") + device + R"(","characteristic":7,"tag":18446744073709551616}})", false, false},
        {std::string(R"({"read":{"device":")") + device + R"(","characteristic":1.5,"tag":1}})", false, false},
        {std::string(R"({"read":{"device":")") + device + R"(","characteristic":7,"tag":18446744073709551615}})", true, false},
        {R"({"connect":{"device":"not a uuid"}})", false, false},
        {R"({"connect":{"device":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})", true, false},
        {std::string(R"({"write":{"device":")") + device + R"(","characteristic":9,"value":"**","withResponse":true,"tag":1}})", false, false},
        {R"([1])", false, false},
        {R"(not json)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = decodeRequest(c.json);
        EXPECT_EQ(std::holds_alternative<Request>(decoded), c.decodes);
        if (c.keyCount) EXPECT_EQ(std::get<DecodingError>(decoded).message, "Invalid number of keys found, expected one.");
    }
    auto write = std::get<Request>(decodeRequest(cases[8].json));
    EXPECT_TRUE(std::get<RequestCase::Write>(write).value.empty());
}

TEST(BluetoothWire, EventsAndTheirOptionalMembers) {
    EXPECT_TRUE(decodesEvent(R"({"power":{"_0":"off"}})"));
    EXPECT_FALSE(decodesEvent(R"({"power":{"_0":"Off"}})"));
    EXPECT_FALSE(decodesEvent(R"({"power":{"_0":"poweredOff"}})"));
    auto value = std::get<Event>(decodeEvent(R"({"value":{"tag":12}})"));
    EXPECT_EQ(std::get<EventCase::Value>(value), (EventCase::Value{12, std::nullopt, std::nullopt}));
    value = std::get<Event>(decodeEvent(R"({"value":{"tag":12,"error":null}})"));
    EXPECT_FALSE(std::get<EventCase::Value>(value).error);
    EXPECT_FALSE(decodesEvent(R"({"value":{"tag":12,"error":256}})"));
    std::string ad = std::string(R"({"advertisement":{"_0":{"device":")") + device +
                     R"(","rssi":-60,"connectable":true,"serviceUUIDs":[],"solicitedServiceUUIDs":[],"serviceData":[]}}})";
    auto decoded = std::get<Event>(decodeEvent(ad));
    auto& report = std::get<EventCase::AdvertisementReport>(decoded).advertisement;
    EXPECT_FALSE(report.localName);
    EXPECT_FALSE(report.txPower);
    EXPECT_FALSE(report.manufacturerData);
    EXPECT_EQ(report.rssi, -60);
    std::string withoutServiceData = ad;
    withoutServiceData.replace(withoutServiceData.find(R"(,"serviceData":[])"), 17, "");
    EXPECT_FALSE(decodesEvent(withoutServiceData));
}

TEST(BluetoothWire, EveryCaseRoundTripsInTheDocumentedShape) {
    DeviceID id = *brisel::UUID::parse(device);
    Link link{"Heart", 185, {{{0x18, 0x0D}, true, {{1, {0x2A, 0x37}, 16, {{1, {0x29, 0x02}}}}}}}};
    EXPECT_EQ(encode(Event{EventCase::Connected{id, link}}),
              std::string(R"({"connected":{"device":")") + device +
                  R"(","link":{"mtu":185,"name":"Heart","services":[{"characteristics":[{"descriptors":[{"id":1,"uuid":"KQI="}],"id":1,"properties":16,"uuid":"Kjc="}],"isPrimary":true,"uuid":"GA0="}]}}})");
    EXPECT_EQ(encode(Request{RequestCase::StartScan{}}), R"({"startScan":{}})");
    EXPECT_EQ(encode(Event{EventCase::Done{13, std::nullopt}}), R"({"done":{"tag":13}})");

    Advertisement ad{id, -70, true, "Band", 4, {{0x18, 0x0D}}, {}, {{{0x18, 0x0F}, {0x55}}}, Bytes{0x4C, 0x00, 0x01}};
    const Event events[] = {
        EventCase::PowerChanged{Power::notAllowed}, EventCase::AdvertisementReport{ad}, EventCase::Connected{id, link},
        EventCase::ConnectFailed{id, "Timed out"}, EventCase::Disconnected{id}, EventCase::ServicesChanged{id, link},
        EventCase::Notification{id, 3, {1, 2}}, EventCase::Value{UINT64_MAX, Bytes{}, std::nullopt},
        EventCase::Value{2, std::nullopt, 14}, EventCase::Done{5, 1},
    };
    for (const auto& event : events) {
        auto text = encode(event);
        SCOPED_TRACE(text);
        auto back = decodeEvent(text);
        ASSERT_TRUE(std::holds_alternative<Event>(back));
        EXPECT_EQ(std::get<Event>(back), event);
    }
    const Request requests[] = {
        RequestCase::StartScan{}, RequestCase::StopScan{}, RequestCase::Connect{id}, RequestCase::CancelConnect{id},
        RequestCase::Disconnect{id}, RequestCase::Read{id, 7, 12}, RequestCase::ReadDescriptor{id, 3, 15},
        RequestCase::Write{id, 9, {1}, false, 13}, RequestCase::WriteDescriptor{id, 3, {1, 0}, 16},
        RequestCase::SetNotify{id, 7, true, 14},
    };
    for (const auto& request : requests) {
        auto text = encode(request);
        SCOPED_TRACE(text);
        auto back = decodeRequest(text);
        ASSERT_TRUE(std::holds_alternative<Request>(back));
        EXPECT_EQ(std::get<Request>(back), request);
    }
}

TEST(BluetoothWireChannel, FramesCrossAndBadFramesAreSkipped) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto machine = std::make_unique<Channel>(pair[0]);
    Channel helper(pair[1]);
    std::mutex lock;
    std::vector<Event> events;
    std::promise<void> ended;
    machine->startReadingEvents([&](Event event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }, [&] { ended.set_value(); });

    ASSERT_TRUE(helper.send(Event{EventCase::PowerChanged{Power::on}}));
    // Frames that don't decode (empty, wrong union, junk) are dropped; reading goes on.
    for (std::string body : {std::string(), std::string(R"({"startScan":{}})"), std::string("{{")}) {
        std::string frame(4, '\0');
        frame[3] = char(body.size());
        frame += body;
        ASSERT_EQ(::write(pair[1], frame.data(), frame.size()), ssize_t(frame.size()));
    }
    ASSERT_TRUE(helper.send(Event{EventCase::Done{7, std::nullopt}}));
    // A length above 16 MiB ends reading for good.
    const unsigned char huge[] = {0x01, 0x00, 0x00, 0x01};
    ASSERT_EQ(::write(pair[1], huge, 4), 4);
    ASSERT_TRUE(helper.send(Event{EventCase::Done{8, std::nullopt}}));
    ended.get_future().wait();
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], (Event{EventCase::Done{7, std::nullopt}}));
    }

    // Requests the other way; an oversized message is refused and writes nothing.
    ASSERT_TRUE(machine->send(Request{RequestCase::StopScan{}}));
    EXPECT_EQ(helper.receive(), R"({"stopScan":{}})");
    RequestCase::Write big{brisel::UUID::random(), 1, Bytes(Channel::maximumFrame), true, 1};
    EXPECT_FALSE(machine->send(Request{big}));
    // After the peer is gone, sending fails without a signal.
    machine.reset();
    EXPECT_FALSE(helper.send(Event{EventCase::Done{9, std::nullopt}}));
    EXPECT_FALSE(helper.receive());
}

}  // namespace
}  // namespace BluetoothWire
