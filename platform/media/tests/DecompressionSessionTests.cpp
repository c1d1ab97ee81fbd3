// Decoding with FFmpeg's own command-line program as the peer: a clip it encoded is decoded picture
// by picture, and each picture's MD5 must equal the one ffmpeg's framemd5 gives for it.
#include "platform/media/Codecs.h"
#include "platform/media/DecompressionSession.h"

#include "platform/media/tests/FFmpegPeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace media::testing;

TEST(DecompressionSession, DecodesAnH264ClipAsFFmpegDoes) {
    if (run("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg isn't installed";
    H264Clip clip(176, 144, "nv12");
    ASSERT_EQ(clip.md5s.size(), 6u);
    ASSERT_EQ(clip.samples.size(), 6u);
    const media::FormatDescription& format = clip.format;
    std::string error;
    auto session = media::DecompressionSession::make(format, media::PixelFormat::nv12, &error);
    ASSERT_TRUE(session) << error;
    std::vector<std::string> decoded;
    for (const auto& sample : clip.samples) {
        std::shared_ptr<media::PixelBuffer> picture;
        ASSERT_EQ(session->decodeFrame(sample, picture), 0);
        ASSERT_TRUE(picture) << "a picture was held back";
        EXPECT_EQ(picture->width, 176);
        decoded.push_back(md5Of(*picture));
    }
    EXPECT_EQ(decoded, clip.md5s);
}

TEST(DecompressionSession, RefusesWhatItCantDecode) {
    std::string error;
    EXPECT_FALSE(media::DecompressionSession::make({media::fourCC("mp4v"), {}}, media::PixelFormat::nv12, &error));
    EXPECT_FALSE(error.empty());
    auto session = media::DecompressionSession::make({media::fourCC("avc1"), {}}, media::PixelFormat::nv12, &error);
    ASSERT_TRUE(session);
    std::shared_ptr<media::PixelBuffer> picture;
    const uint8_t cut[] = {0, 0, 0, 9, 0x65, 0x88};  // a length past the sample
    EXPECT_LT(session->decodeFrame(cut, picture), 0);
    EXPECT_FALSE(picture);
    EXPECT_TRUE(session->canAcceptFormat({media::fourCC("avc1"), {}}));
    EXPECT_FALSE(session->canAcceptFormat({media::fourCC("hvc1"), {}}));
}

}  // namespace
