#include "platform/media/Codecs.h"

#include <gtest/gtest.h>

namespace {

TEST(Codecs, OffersWhatFFmpegCanRun) {
    EXPECT_TRUE(media::isHardwareDecodeSupported(media::fourCC("avc1")));
    EXPECT_TRUE(media::isHardwareDecodeSupported(media::fourCC("hvc1")));
    EXPECT_TRUE(media::isHardwareDecodeSupported(media::fourCC("vp09")));
    EXPECT_FALSE(media::isHardwareDecodeSupported(media::fourCC("mp4v")));
    EXPECT_TRUE(media::isHardwareEncodeSupported(media::fourCC("avc1")));
    EXPECT_FALSE(media::isHardwareEncodeSupported(media::fourCC("vp09")));
    static_assert(media::fourCC("avc1") == 0x61766331);
}

}  // namespace
