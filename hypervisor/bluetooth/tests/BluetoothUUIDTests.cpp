#include "hypervisor/bluetooth/BluetoothUUID.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BluetoothUUID, FromStringAndBack) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
        const char* printed;
    } cases[] = {
        {"180D", Bytes{0x0D, 0x18}, "180D"},
        {"180d", Bytes{0x0D, 0x18}, "180D"},
        {"0000180D-0000-1000-8000-00805F9B34FB", Bytes{0x0D, 0x18}, "180D"},
        {"0000180D", Bytes{0x0D, 0x18, 0x00, 0x00}, "0000180D"},
        {"0001180D-0000-1000-8000-00805F9B34FB",
         Bytes{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0D, 0x18, 0x01, 0x00},
         "0001180D-0000-1000-8000-00805F9B34FB"},
        {"42525A4C-0001-4254-8000-00805F9B0001",
         Bytes{0x01, 0x00, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x54, 0x42, 0x01, 0x00, 0x4C, 0x5A, 0x52, 0x42},
         "42525A4C-0001-4254-8000-00805F9B0001"},
        {"18-0D", Bytes{0x0D, 0x18}, "180D"},
        {"180", std::nullopt, nullptr},
        {"180D18", std::nullopt, nullptr},
        {"XY0D", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uuid = BluetoothUUID::fromString(c.text);
        ASSERT_EQ(uuid.has_value(), c.bytes.has_value());
        if (!uuid) continue;
        EXPECT_EQ(uuid->bytes(), *c.bytes);
        EXPECT_EQ(uuid->string(), c.printed);
    }
    EXPECT_NE(*BluetoothUUID::fromString("0000180D"), *BluetoothUUID::fromString("180D"));
}

TEST(BluetoothUUID, LongAndCanonicalForms) {
    BluetoothUUID shortForm({0x0D, 0x18});
    const Bytes longBytes{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0D, 0x18, 0x00, 0x00};
    EXPECT_EQ(shortForm.longForm().bytes(), longBytes);
    EXPECT_EQ(shortForm.longForm().canonicalBytes(), shortForm);
    EXPECT_EQ(BluetoothUUID({0x0D, 0x18, 0x01, 0x00}).longForm().bytes()[14], 0x01);
    // No shortening to 4 bytes, and nothing off the base.
    EXPECT_EQ(BluetoothUUID({0x0D, 0x18, 0x01, 0x00}).longForm().canonicalBytes().bytes().size(), 16u);
    for (size_t i = 0; i < 12; ++i) {
        Bytes off = longBytes;
        off[i] ^= 1;
        EXPECT_EQ(BluetoothUUID(off).canonicalBytes().bytes(), off) << i;
    }
}

}  // namespace
}  // namespace korvane
