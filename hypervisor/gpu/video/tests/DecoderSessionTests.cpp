// A decoding codec's session through the back end, with ffmpeg as the peer that made the clip and
// says what each picture must hold.
#include "hypervisor/gpu/video/VideoBackend.h"
#include "platform/media/Codecs.h"
#include "platform/media/tests/FFmpegPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace media::testing;

struct Delivered {
    std::vector<std::string> md5s;
    std::vector<uint32_t> buffers;
};
Delivered delivered;

void pictureDecoded(vt_video_codec*, const vt_video_picture_info* info) {
    delivered.md5s.push_back(md5Of(*info->pixel_buffer));
    delivered.buffers.push_back(vt_video_buffer_id(info->buffer));
}

const vt_video_callbacks callbacks = {pictureDecoded, nullptr, nullptr};

class DecoderSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg isn't installed";
        delivered = {};
        ASSERT_EQ(vt_video_init(nullptr, &callbacks, 0), 0);
        vt_video_codec_args args{9, 1, 1, 0, 160, 96, 16, 0, nullptr};  // H.264 Baseline, decode
        m_codec = vt_video_create_codec(&args);
        ASSERT_NE(m_codec, nullptr);
    }
    void TearDown() override {
        vt_video_destroy_codec(m_codec);
        for (auto* buffer : m_buffers) vt_video_destroy_buffer(buffer);
        vt_video_fini();
    }
    vt_video_buffer* buffer(uint32_t format) {
        vt_video_buffer_args args{format, 160, 96, 0, nullptr};
        m_buffers.push_back(vt_video_create_buffer(&args));
        return m_buffers.back();
    }
    // The per-picture pattern: adopt the format, decode the sample, deliver the picture.
    void decode(const H264Clip& clip, size_t picture, vt_video_buffer* target) {
        m_codec->target = target;
        ASSERT_TRUE(vt_video_use_format(m_codec, clip.format));
        ASSERT_TRUE(vt_video_decode_sample(m_codec, clip.samples[picture].data(), clip.samples[picture].size()));
        vt_video_deliver_picture(m_codec, target);
        m_codec->target = nullptr;
    }
    vt_video_codec* m_codec = nullptr;
    std::vector<vt_video_buffer*> m_buffers;
};

TEST_F(DecoderSession, DeliversEachPictureAsFFmpegDecodesIt) {
    H264Clip clip(160, 96, "nv12");
    ASSERT_EQ(clip.samples.size(), 6u);
    vt_video_buffer* target = buffer(166);
    const media::DecompressionSession* first = nullptr;
    for (size_t i = 0; i < clip.samples.size(); ++i) {
        decode(clip, i, target);
        if (i == 0) first = m_codec->session.get();
        EXPECT_EQ(m_codec->session.get(), first) << "the session is reused";
    }
    EXPECT_EQ(delivered.md5s, clip.md5s);
    EXPECT_EQ(m_codec->frames, 6u);
    // The ring keeps the last three pictures.
    EXPECT_EQ(m_codec->kept_index, 0u);
    for (const auto& kept : m_codec->kept_images) EXPECT_TRUE(kept);
}

TEST_F(DecoderSession, ATargetOfAnotherPixelFormatGetsANewSession) {
    H264Clip nv12(160, 96, "nv12"), p010(160, 96, "p010le");
    decode(nv12, 0, buffer(314));
    const media::DecompressionSession* tenBit = m_codec->session.get();
    EXPECT_EQ(m_codec->session->outputFormat(), media::PixelFormat::p010);
    ASSERT_EQ(delivered.md5s.size(), 1u);
    EXPECT_EQ(delivered.md5s[0], p010.md5s[0]);
    // A new session starts at the next key picture (every third).
    decode(nv12, 3, buffer(166));
    EXPECT_NE(m_codec->session.get(), tenBit);
    EXPECT_EQ(m_codec->session->outputFormat(), media::PixelFormat::nv12);
    ASSERT_EQ(delivered.md5s.size(), 2u);
    EXPECT_EQ(delivered.md5s[1], nv12.md5s[3]);
}

TEST_F(DecoderSession, AFailedDecodeDeliversNothingAndIsCounted) {
    H264Clip clip(160, 96, "nv12");
    m_codec->target = buffer(166);
    ASSERT_TRUE(vt_video_use_format(m_codec, clip.format));
    const uint8_t broken[] = {0, 0, 0, 200, 0x65};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(vt_video_decode_sample(m_codec, broken, sizeof broken));
    vt_video_deliver_picture(m_codec, m_codec->target);
    EXPECT_EQ(m_codec->errors, 3u);
    EXPECT_TRUE(delivered.md5s.empty());
    EXPECT_FALSE(vt_video_decode_sample(m_codec, broken, 0));
    EXPECT_EQ(m_codec->errors, 3u);  // nothing to decode isn't a failure
}

}  // namespace
