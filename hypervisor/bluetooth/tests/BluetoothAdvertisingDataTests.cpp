#include "hypervisor/bluetooth/BluetoothAdvertisingData.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

BluetoothUUID uuid16(uint16_t value) { return BluetoothUUID(Bytes{uint8_t(value), uint8_t(value >> 8)}); }
BluetoothUUID uuid128(uint8_t fill) { return BluetoothUUID(Bytes(16, fill)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(BluetoothAdvertisingData, EncodesTheFieldsIntoBothBlocks) {
    BluetoothAdvertisingFields heart;
    heart.connectable = true;
    heart.localName = "Heart";
    BluetoothAdvertisingFields mixed;
    mixed.serviceUUIDs = {uuid128(0xAB), uuid16(0x180D), uuid16(0x180F)};
    BluetoothAdvertisingFields services;
    services.serviceData[uuid16(0x1810)] = {2};
    services.serviceData[uuid16(0x180F)] = {1};
    services.serviceData[uuid16(0x190D)] = {3};
    BluetoothAdvertisingFields three;
    three.connectable = true;
    three.serviceUUIDs = {uuid128(1), uuid128(2), uuid128(3)};
    BluetoothAdvertisingFields soliciting;
    soliciting.connectable = true;
    soliciting.solicitedServiceUUIDs = {uuid128(1), uuid128(2)};
    BluetoothAdvertisingFields everything;
    everything.txPower = -8;
    everything.manufacturerData = Bytes{0x4C, 0x00, 0x02};
    everything.localName = "ab";

    const struct {
        const char* name;
        BluetoothAdvertisingFields fields;
        Bytes advertising, response;
    } cases[] = {
        {"only a name", heart, {0x02, 0x01, 0x06, 0x06, 0x09, 'H', 'e', 'a', 'r', 't'}, {}},
        {"nothing", BluetoothAdvertisingFields{}, {}, {}},
        {"16-bit list first, order kept", mixed, cat({{0x05, 0x03, 0x0D, 0x18, 0x0F, 0x18, 0x11, 0x07}, Bytes(16, 0xAB)}), {}},
        {"service data by UUID bytes", services,
         {0x04, 0x16, 0x0D, 0x19, 3, 0x04, 0x16, 0x0F, 0x18, 1, 0x04, 0x16, 0x10, 0x18, 2}, {}},
        {"a list split over both blocks", three, cat({{0x02, 0x01, 0x06, 0x11, 0x06}, Bytes(16, 1)}), cat({{0x11, 0x06}, Bytes(16, 2)})},
        {"a solicitation list that fits nowhere is dropped", soliciting, {0x02, 0x01, 0x06}, {}},
        {"the name right after the last list or data element", everything,
         {0x04, 0xFF, 0x4C, 0x00, 0x02, 0x03, 0x09, 'a', 'b', 0x02, 0x0A, 0xF8}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [advertising, response] = BluetoothAdvertisingData::encode(c.fields);
        EXPECT_EQ(advertising, c.advertising);
        EXPECT_EQ(response, c.response);
    }
}

TEST(BluetoothAdvertisingData, ANameThatFitsNowhereIsShortenedToWholeCharacters) {
    BluetoothAdvertisingFields fields;
    // 20 bytes of advertising data (manufacturer data), then 25 of scan response (service data).
    fields.manufacturerData = Bytes(18, 9);
    fields.serviceData[uuid16(0x180F)] = Bytes(21, 7);
    fields.localName = std::string(40, 'n');
    auto [advertising, response] = BluetoothAdvertisingData::encode(fields);
    ASSERT_EQ(advertising.size(), 20u + 11u);
    EXPECT_EQ(advertising[20], 10);
    EXPECT_EQ(advertising[21], 0x08);
    EXPECT_EQ(Bytes(advertising.begin() + 22, advertising.end()), Bytes(9, 'n'));
    EXPECT_EQ(response.size(), 25u);

    // "é" is two bytes: a cut through it drops it whole.
    fields.localName = std::string(8, 'n') + "\xC3\xA9" + std::string(30, 'n');
    std::tie(advertising, response) = BluetoothAdvertisingData::encode(fields);
    EXPECT_EQ(Bytes(advertising.begin() + 22, advertising.end()), Bytes(8, 'n'));
}

TEST(BluetoothAdvertisingData, ParseStopsAtAnEmptyOrOverrunningStructure) {
    using Pairs = std::vector<std::pair<uint8_t, Bytes>>;
    EXPECT_EQ(BluetoothAdvertisingData::parse({0x02, 0x01, 0x06, 0x00, 0x05, 0x09, 0x41}), (Pairs{{0x01, {0x06}}}));
    EXPECT_EQ(BluetoothAdvertisingData::parse({0x02, 0x01, 0x06, 0x05, 0x09, 0x41}), (Pairs{{0x01, {0x06}}}));
    EXPECT_EQ(BluetoothAdvertisingData::parse({}), Pairs{});
    // What encode builds parses back.
    BluetoothAdvertisingFields fields;
    fields.connectable = true;
    fields.localName = "Heart";
    fields.serviceUUIDs = {uuid16(0x180D)};
    auto [advertising, response] = BluetoothAdvertisingData::encode(fields);
    EXPECT_EQ(BluetoothAdvertisingData::parse(advertising),
              (Pairs{{0x01, {0x06}}, {0x03, {0x0D, 0x18}}, {0x09, {'H', 'e', 'a', 'r', 't'}}}));
}

}  // namespace
}  // namespace korvane
