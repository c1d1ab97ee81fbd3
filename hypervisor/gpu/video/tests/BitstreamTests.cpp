#include "hypervisor/gpu/video/AnnexB.h"
#include "hypervisor/gpu/video/BitReader.h"
#include "hypervisor/gpu/video/BitWriter.h"
#include "hypervisor/gpu/video/ByteBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bits a writer holds, as a string of 0s and 1s.
std::string bitsOf(const bit_writer& writer) {
    std::string bits;
    for (uint64_t i = 0; i < writer.position; ++i)
        bits += ((writer.data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return bits;
}

std::string written(const std::function<void(bit_writer*)>& write) {
    bit_writer writer = bit_writer_make(0);
    write(&writer);
    std::string bits = bitsOf(writer);
    bit_writer_free(&writer);
    return bits;
}

TEST(BitWriter, WritesExpGolombCodes) {
    const struct {
        const char* name;
        std::function<void(bit_writer*)> write;
        std::string bits;
    } cases[] = {
        {"ue 0", [](bit_writer* w) { bit_writer_put_ue(w, 0); }, "1"},
        {"ue 1", [](bit_writer* w) { bit_writer_put_ue(w, 1); }, "010"},
        {"ue 2", [](bit_writer* w) { bit_writer_put_ue(w, 2); }, "011"},
        {"ue 5", [](bit_writer* w) { bit_writer_put_ue(w, 5); }, "00110"},
        {"ue 255", [](bit_writer* w) { bit_writer_put_ue(w, 255); }, "00000000100000000"},
        {"ue 2^32-1", [](bit_writer* w) { bit_writer_put_ue(w, UINT32_MAX); }, std::string(32, '0') + "1" +
                                                                                   std::string(32, '0')},
        {"se -1", [](bit_writer* w) { bit_writer_put_se(w, -1); }, "011"},
        {"se 1", [](bit_writer* w) { bit_writer_put_se(w, 1); }, "010"},
        {"se 0", [](bit_writer* w) { bit_writer_put_se(w, 0); }, "1"},
        // −2v of the most negative value is 2^32: a 65-bit code, not a wrapped 0.
        {"se INT32_MIN", [](bit_writer* w) { bit_writer_put_se(w, INT32_MIN); }, std::string(32, '0') + "1" +
                                                                                    std::string(31, '0') + "1"},
        {"trailing when aligned", [](bit_writer* w) { bit_writer_put_trailing_bits(w); }, "10000000"},
        {"trailing after 13 bits",
         [](bit_writer* w) {
             bit_writer_put_bits(w, 13, 0);
             bit_writer_put_trailing_bits(w);
         },
         std::string(13, '0') + "100"},
        {"no bits", [](bit_writer* w) { bit_writer_put_bits(w, 0, 1); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.write), c.bits);
    }
}

TEST(BitWriter, GrowsFromEmptyBy1024AndThenDoubles) {
    bit_writer writer = bit_writer_make(0);
    bit_writer_put_bits(&writer, 1, 1);
    EXPECT_EQ(writer.capacity, 1024u);
    for (int i = 0; i < 8183; ++i) bit_writer_put_bits(&writer, 1, 0);
    EXPECT_EQ(writer.capacity, 1024u);
    bit_writer_put_bits(&writer, 1, 1);  // bit 8,184
    EXPECT_EQ(writer.capacity, 2048u);
    EXPECT_EQ(writer.data[1023], 0x80);
    EXPECT_FALSE(writer.failed);
    bit_writer_free(&writer);
}

TEST(BitReader, ReadsCodesAndFailsPastItsEnd) {
    bit_writer writer = bit_writer_make(0);
    bit_writer_put_ue(&writer, 5);
    bit_writer_put_se(&writer, -7);
    bit_writer_put_se(&writer, INT32_MIN);
    bit_writer_put_bits(&writer, 3, 5);
    bit_reader reader{writer.data, bit_writer_bytes(&writer), 0, 0};
    EXPECT_EQ(bit_reader_read_ue(&reader), 5u);
    EXPECT_EQ(bit_reader_read_se(&reader), -7);
    EXPECT_EQ(bit_reader_read_se(&reader), 0);  // 32 leading zeros: too long a code
    EXPECT_TRUE(reader.failed);
    bit_writer_free(&writer);

    const uint8_t byte = 0xA0;
    bit_reader short_reader{&byte, 1, 0, 0};
    EXPECT_EQ(bit_reader_read_bits(&short_reader, 3), 5u);
    EXPECT_EQ(bit_reader_read_bits(&short_reader, 6), 0u);
    EXPECT_TRUE(short_reader.failed);

    const uint8_t zeros[4] = {0, 0, 0, 0};
    bit_reader skipping{zeros, 4, 0, 0};
    bit_reader_skip_ue(&skipping);
    EXPECT_TRUE(skipping.failed);
}

TEST(BitWriter, CopiesBitsAndPutsTheReaderBack) {
    const uint8_t source[] = {0b10110011, 0b01011100, 0xFF, 0x00, 0x12};
    bit_reader reader{source, sizeof source, 7, 0};
    bit_writer writer = bit_writer_make(0);
    bit_writer_copy_bits(&writer, &reader, 3, 3 + 37);
    EXPECT_EQ(reader.position, 7u);
    EXPECT_FALSE(reader.failed);
    std::string expected;
    for (int i = 3; i < 40; ++i) expected += ((source[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    EXPECT_EQ(bitsOf(writer), expected);
    bit_writer_copy_bits(&writer, &reader, 30, 41);  // past the end
    EXPECT_TRUE(reader.failed);
    bit_writer_free(&writer);
}

TEST(AnnexB, PacksWithEmulationPreventionAndUnpacksAgain) {
    const struct {
        Bytes payload, packed;
    } cases[] = {
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{0, 0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        byte_buffer buffer;
        ASSERT_EQ(vt_video_nal_append(&buffer, 0x40, 0x01, c.payload.data(), c.payload.size()), 0);
        Bytes expected = {0x40, 0x01};
        expected.insert(expected.end(), c.packed.begin(), c.packed.end());
        EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.length), expected);
        EXPECT_EQ(vt_video_unescape(c.packed), c.payload);
        vt_video_bytes_free(&buffer);
    }
    // The header bytes don't count towards the zeros.
    byte_buffer buffer;
    const uint8_t one[] = {1};
    ASSERT_EQ(vt_video_nal_append(&buffer, 0, 0, one, 1), 0);
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.length), (Bytes{0, 0, 1}));
    vt_video_bytes_free(&buffer);
}

TEST(AnnexB, SplitsAtStartCodes) {
    auto split = [](const Bytes& stream) {
        std::vector<Bytes> units;
        for (auto unit : vt_video_split_annexb(stream)) units.emplace_back(unit.begin(), unit.end());
        return units;
    };
    const struct {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    } cases[] = {
        {"four-byte start codes", {0, 0, 0, 1, 0xAA, 0, 0, 1, 0xBB}, {{0xAA}, {0xBB}}},
        {"no start code", {0xAA, 0xBB}, {{0xAA, 0xBB}}},
        {"bytes before the first", {0x11, 0, 0, 1, 0xCC}, {{0xCC}}},
        {"zeros before a start code", {0, 0, 1, 0xAA, 0, 0, 0, 0, 0, 1, 0xBB}, {{0xAA}, {0xBB}}},
        {"empty", {}, {}},
        {"two bytes", {0, 0}, {{0, 0}}},
        {"a start code at the very end", {0, 0, 1, 0xAA, 0xBB, 0, 0, 1}, {{0xAA, 0xBB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.stream), c.units);
    }
}

TEST(ByteBuffer, StartsAt64KiBAndDoubles) {
    byte_buffer buffer;
    const Bytes bytes(70 * 1024, 7);
    ASSERT_EQ(vt_video_bytes_append(&buffer, bytes.data(), 10), 0);
    EXPECT_EQ(buffer.capacity, 64u * 1024);
    ASSERT_EQ(vt_video_bytes_append(&buffer, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(buffer.capacity, 128u * 1024);
    EXPECT_EQ(buffer.length, 10 + bytes.size());
    vt_video_bytes_free(&buffer);
}

// A buffer that can't grow fails the unit and keeps what it held: never a unit with holes.
TEST(ByteBuffer, AUnitThatDoesNotFitLeavesTheBufferAsItWas) {
    byte_buffer buffer;
    const uint8_t held[] = {1, 2, 3};
    ASSERT_EQ(vt_video_bytes_append(&buffer, held, 3), 0);
    const uint8_t payload[] = {9};
    EXPECT_EQ(vt_video_nal_append(&buffer, 0, 0, payload, UINT64_MAX / 2), -1);
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.length), (Bytes{1, 2, 3}));
    vt_video_bytes_free(&buffer);
}

}  // namespace
