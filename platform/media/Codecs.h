#pragma once
// Which video codecs this host can run, by the four-character codes the video back end asks about
// ('avc1' H.264, 'hvc1' HEVC, 'vp09' VP9, 'av01' AV1). Decoding is FFmpeg's; encoding is libx264 and
// libx265 standing in for the hardware encoders.
#include <cstdint>

namespace media {

constexpr uint32_t fourCC(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
           uint32_t(uint8_t(code[3]));
}

bool isHardwareDecodeSupported(uint32_t codec);
bool isHardwareEncodeSupported(uint32_t codec);

}  // namespace media
