#include "platform/media/Codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace media {

bool isHardwareDecodeSupported(uint32_t codec) {
    switch (codec) {
    case fourCC("avc1"): return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
    case fourCC("hvc1"): return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
    case fourCC("vp09"): return avcodec_find_decoder(AV_CODEC_ID_VP9) != nullptr;
    case fourCC("av01"): return avcodec_find_decoder_by_name("libdav1d") != nullptr;
    default: return false;
    }
}

bool isHardwareEncodeSupported(uint32_t codec) {
    switch (codec) {
    case fourCC("avc1"): return avcodec_find_encoder_by_name("libx264") != nullptr;
    case fourCC("hvc1"): return avcodec_find_encoder_by_name("libx265") != nullptr;
    default: return false;
    }
}

}  // namespace media
