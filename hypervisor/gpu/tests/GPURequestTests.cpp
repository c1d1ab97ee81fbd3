#include "hypervisor/gpu/GPURequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvane::gpu {
namespace {

// A request of the given size whose body words after the header count up from 1.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    for (size_t at = headerSize, word = 1; at + 4 <= size; at += 4, ++word) {
        const uint32_t value = uint32_t(word);
        std::memcpy(bytes.data() + at, &value, 4);
    }
    return bytes;
}

// Each record needs its whole body: a request one byte short is refused, not read as zeros.
TEST(GPURequest, EachRecordNeedsItsWholeBody) {
    struct Case {
        std::string name;
        size_t size;
        std::function<bool(std::span<const uint8_t>)> parses;
    };
    const std::vector<Case> cases{
        {"header", 24, [](auto b) { return RequestHeader::parse(b).has_value(); }},
        {"resource create 2D", 40, [](auto b) { return ResourceCreate2D::parse(b).has_value(); }},
        {"resource only", 28, [](auto b) { return ResourceOnly::parse(b).has_value(); }},
        {"set scanout", 48, [](auto b) { return SetScanout::parse(b).has_value(); }},
        {"transfer to host 2D", 56, [](auto b) { return TransferToHost2D::parse(b).has_value(); }},
        {"attach backing", 32, [](auto b) { return AttachBacking::parse(b).has_value(); }},
        {"get EDID", 28, [](auto b) { return GetEDID::parse(b).has_value(); }},
        {"cursor", 56, [](auto b) { return CursorUpdate::parse(b).has_value(); }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.parses(counting(c.size))) << c.name;
        EXPECT_FALSE(c.parses(counting(c.size - 1))) << c.name;
    }
}

TEST(GPURequest, FieldsComeFromTheirPlaces) {
    const auto bytes = counting(56);
    const auto transfer = TransferToHost2D::parse(bytes);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->rect.x, 1u);
    EXPECT_EQ(transfer->rect.y, 2u);
    EXPECT_EQ(transfer->rect.width, 3u);
    EXPECT_EQ(transfer->rect.height, 4u);
    EXPECT_EQ(transfer->offset, uint64_t(6) << 32 | 5);
    EXPECT_EQ(transfer->resourceID, 7u);

    const auto scanout = SetScanout::parse(bytes);
    ASSERT_TRUE(scanout);
    EXPECT_EQ(scanout->rect.height, 4u);
    EXPECT_EQ(scanout->scanoutID, 5u);
    EXPECT_EQ(scanout->resourceID, 6u);

    const auto cursor = CursorUpdate::parse(bytes);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->scanoutID, 1u);
    EXPECT_EQ(cursor->x, 2);
    EXPECT_EQ(cursor->y, 3);
    EXPECT_EQ(cursor->resourceID, 5u) << "the word after the position is padding";
    EXPECT_EQ(cursor->hotX, 6u);
    EXPECT_EQ(cursor->hotY, 7u);
}

// A pointer partly off the display's left or top edge has negative coordinates.
TEST(GPURequest, CursorPositionsAreSigned) {
    auto bytes = counting(56);
    const uint32_t minusThree = uint32_t(-3), minusSeven = uint32_t(-7);
    std::memcpy(bytes.data() + 28, &minusThree, 4);
    std::memcpy(bytes.data() + 32, &minusSeven, 4);
    const auto cursor = CursorUpdate::parse(bytes);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->x, -3);
    EXPECT_EQ(cursor->y, -7);
}

// The backing list must hold every entry the count names; a count near 2^32 can't overflow the
// check.
TEST(GPURequest, AttachBackingEntriesMustAllBeThere) {
    auto bytes = counting(32 + 2 * 16);
    const uint32_t two = 2, huge = 0xFFFFFFFF;
    std::memcpy(bytes.data() + 28, &two, 4);
    auto attach = AttachBacking::parse(bytes);
    ASSERT_TRUE(attach);
    EXPECT_TRUE(attach->entriesFit(bytes));
    const auto second = AttachBacking::entry(bytes, 1);
    EXPECT_EQ(second.address, uint64_t(8) << 32 | 7);
    EXPECT_EQ(second.length, 9u);
    EXPECT_FALSE(attach->entriesFit(std::span(bytes).first(bytes.size() - 1)));
    std::memcpy(bytes.data() + 28, &huge, 4);
    attach = AttachBacking::parse(bytes);
    ASSERT_TRUE(attach);
    EXPECT_FALSE(attach->entriesFit(bytes));
}

}  // namespace
}  // namespace korvane::gpu
