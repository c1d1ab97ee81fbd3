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
    TempFolder folder("media");
    const std::string clip = (folder.path / "clip.h264").string();
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=10 -frames:v 6 -c:v libx264 -bf 0 -g 3 "
        "-pix_fmt yuv420p -f h264 '" + clip + "'");
    std::ifstream in(clip, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(stream.empty());
    std::vector<std::string> expected;
    std::istringstream lines(run("ffmpeg -v error -i '" + clip + "' -pix_fmt nv12 -f framemd5 -"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') expected.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(expected.size(), 6u);

    media::FormatDescription format{media::fourCC("avc1"), {}};
    std::vector<std::vector<uint8_t>> slices;
    for (auto& unit : units(stream)) {
        const int type = unit[0] & 0x1F;
        if (type == 7 || type == 8)
            format.parameterSets.push_back(unit);
        else if (type == 1 || type == 5)
            slices.push_back(unit);
    }
    std::string error;
    auto session = media::DecompressionSession::make(format, media::PixelFormat::nv12, &error);
    ASSERT_TRUE(session) << error;
    std::vector<std::string> decoded;
    for (const auto& slice : slices) {
        const std::vector<uint8_t> sample = lengthPrefixed(slice);
        std::shared_ptr<media::PixelBuffer> picture;
        ASSERT_EQ(session->decodeFrame(sample, picture), 0);
        ASSERT_TRUE(picture) << "a picture was held back";
        EXPECT_EQ(picture->width, 176);
        decoded.push_back(md5Of(*picture));
    }
    EXPECT_EQ(decoded, expected);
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
