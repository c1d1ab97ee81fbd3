#include "hypervisor/gpu/video/VideoBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines;
void keepLine(int level, const char* line) {
    if (level >= 2) lines.emplace_back(line);
}

// The back end started with the given numbering; everything it made is destroyed at the end.
class VideoBackend : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        vt_video_set_log_sink(keepLine);
        start(false);
    }
    void TearDown() override {
        for (vt_video_codec* codec : m_codecs) vt_video_destroy_codec(codec);
        vt_video_fini();
        unsetenv("BRISEL_VIRGL_VIDEO_ABI");
        unsetenv("BRISEL_VIDEO_AV1");
        vt_video_set_log_sink(nullptr);
    }
    void start(bool legacy) {
        if (legacy)
            setenv("BRISEL_VIRGL_VIDEO_ABI", "legacy", 1);
        else
            setenv("BRISEL_VIRGL_VIDEO_ABI", "Legacy", 1);  // only the exact word counts
        ASSERT_EQ(vt_video_init(nullptr, nullptr, 0), 0);
    }
    vt_video_codec* codec(uint32_t profile, uint32_t entrypoint, uint32_t width = 1920, uint32_t height = 1080) {
        vt_video_codec_args args{profile, entrypoint, 1, 0, width, height, 16, 0, nullptr};
        vt_video_codec* made = vt_video_create_codec(&args);
        if (made) m_codecs.push_back(made);
        return made;
    }
    void destroy(vt_video_codec* made) {
        std::erase(m_codecs, made);
        vt_video_destroy_codec(made);
    }
    std::vector<vt_video_codec*> m_codecs;
};

TEST_F(VideoBackend, MapsTheGuestsProfileNumbers) {
    const struct {
        uint32_t guest, mesa26, legacy;
    } cases[] = {{7, 9, 7}, {16, 18, 16}, {17, 0, 17}, {22, 0, 22}, {23, 22, 23}, {26, 25, 26}, {27, 0, 27}, {6, 0, 6}};
    for (const auto& c : cases) EXPECT_EQ(vt_video_internal_profile(c.guest), c.mesa26) << c.guest;
    vt_video_fini();
    start(true);
    for (const auto& c : cases) EXPECT_EQ(vt_video_internal_profile(c.guest), c.legacy) << c.guest;
    EXPECT_EQ(vt_video_codec_family(13), 1);
    EXPECT_EQ(vt_video_codec_family(14), 0);
    EXPECT_EQ(vt_video_codec_family(25), 4);
}

TEST_F(VideoBackend, OffersItsCodecsInCapabilityEntries) {
    std::vector<uint32_t> caps(1 + 32 * 4, 0xEEEEEEEE);
    ASSERT_EQ(vt_video_fill_caps(caps.data()), 0);
    EXPECT_EQ(caps[0], 11u);
    EXPECT_EQ(caps[1], 8u | 1u << 8);  // H.264 Constrained Baseline (Mesa 26: 8), decode
    EXPECT_EQ(caps[2], 4096u | 4096u << 16);
    EXPECT_EQ(caps[3], 166u | 65535u << 16);
    EXPECT_EQ(caps[4], 0x20000003u);
    const uint32_t* lastEncode = caps.data() + 1 + 4 * 10;
    EXPECT_EQ(lastEncode[0], 15u | 4u << 8);  // HEVC Main, encode
    EXPECT_EQ(lastEncode[1], 4096u | 2304u << 16);
    EXPECT_EQ(lastEncode[3], 0x08000003u);
    setenv("BRISEL_VIDEO_AV1", "11", 1);
    ASSERT_EQ(vt_video_fill_caps(caps.data()), 0);
    EXPECT_EQ(caps[0], 11u);
    setenv("BRISEL_VIDEO_AV1", "1", 1);
    ASSERT_EQ(vt_video_fill_caps(caps.data()), 0);
    EXPECT_EQ(caps[0], 12u);
    vt_video_fini();
    EXPECT_EQ(vt_video_fill_caps(caps.data()), -1);
}

TEST_F(VideoBackend, RefusesCodecsItCantRunAndBeyondTheMachinesLimits) {
    EXPECT_EQ(codec(26, 1), nullptr);  // AV1 is off without its setting
    EXPECT_EQ(codec(17, 1), nullptr);  // internal 0 under the Mesa 26 numbering
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "vt-video: unsupported profile 17 entrypoint 1\n");
    setenv("BRISEL_VIDEO_AV1", "1", 1);
    EXPECT_NE(codec(26, 1), nullptr);
    EXPECT_NE(codec(9, 4, 4096, 2304), nullptr);
    EXPECT_EQ(codec(9, 4, 4096, 2305), nullptr);
    EXPECT_EQ(codec(9, 4, 15, 100), nullptr);
    EXPECT_EQ(codec(16, 4, 1920, 1080), nullptr);  // HEVC Main 10 is never encoded
    destroy(m_codecs.back());
    lines.clear();
    while (m_codecs.size() < 48) ASSERT_NE(codec(9, 1), nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(codec(9, 1), nullptr);
    ASSERT_EQ(lines.size(), 1u);  // one line per ten seconds
    EXPECT_EQ(lines[0], "vt-video: 48 decoders already open in this VM, refused one more\n");
    destroy(m_codecs.front());
    EXPECT_NE(codec(9, 1), nullptr);
}

TEST_F(VideoBackend, GathersAPicturesBitstreamUpTo64MiB) {
    vt_video_codec* decoder = codec(9, 1);
    ASSERT_NE(decoder, nullptr);
    vt_video_buffer_args bufferArgs{166, 1920, 1080, 0, nullptr};
    std::unique_ptr<vt_video_buffer, void (*)(vt_video_buffer*)> buffer(vt_video_create_buffer(&bufferArgs),
                                                                        vt_video_destroy_buffer);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> picture(vt_video_codec::pictureSize, 0);
    picture[0] = 9;  // the guest's profile number
    std::vector<uint8_t> half(32 << 20, 0x11);
    const void* pieces[] = {half.data(), half.data()};
    const uint32_t sizes[] = {uint32_t(half.size()), uint32_t(half.size())};
    ASSERT_EQ(vt_video_begin_frame(decoder, buffer.get()), 0);
    EXPECT_EQ(vt_video_decode_bitstream(decoder, buffer.get(), picture.data(), 2, pieces, sizes), 0);
    EXPECT_EQ(decoder->bitstream.length, 64u << 20);
    const uint8_t one = 1;
    const void* more[] = {&one};
    const uint32_t oneByte[] = {1};
    EXPECT_EQ(vt_video_decode_bitstream(decoder, buffer.get(), picture.data(), 1, more, oneByte), -1);
    // A descriptor of another profile is refused.
    picture[0] = 11;
    EXPECT_EQ(vt_video_decode_bitstream(decoder, buffer.get(), picture.data(), 1, more, oneByte), -1);
    // A frame without a decode call decodes nothing.
    ASSERT_EQ(vt_video_begin_frame(decoder, buffer.get()), 0);
    EXPECT_EQ(vt_video_end_frame(decoder, buffer.get(), 1), 0);
    EXPECT_EQ(decoder->target, nullptr);
}

TEST_F(VideoBackend, BuffersHaveTheirOwnIdsAndKnownFormats) {
    vt_video_buffer_args nv12{166, 64, 64, 0, nullptr}, other{167, 64, 64, 0, nullptr};
    vt_video_buffer* first = vt_video_create_buffer(&nv12);
    vt_video_buffer* second = vt_video_create_buffer(&nv12);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(vt_video_buffer_id(second), vt_video_buffer_id(first) + 1);
    EXPECT_EQ(vt_video_create_buffer(&other), nullptr);
    EXPECT_EQ(lines.back(), "vt-video: buffer format 167 not supported\n");
    vt_video_destroy_buffer(first);
    vt_video_buffer* third = vt_video_create_buffer(&nv12);
    EXPECT_EQ(vt_video_buffer_id(third), vt_video_buffer_id(second) + 1);  // never reused
    vt_video_destroy_buffer(second);
    vt_video_destroy_buffer(third);
}

}  // namespace
