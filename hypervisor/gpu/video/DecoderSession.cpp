// A decoding codec's session: one compressed picture per frame through the media layer's
// decompression session, handed to the renderer and kept alive in a ring of three.
#include "hypervisor/gpu/video/VideoBackend.h"

#include "hypervisor/gpu/video/VideoBackendState.h"

#include "platform/media/DecompressionSession.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

uint64_t uptime() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The output format follows the target buffer: P010 → 10-bit, IYUV → three planes, else NV12.
media::PixelFormat pixelFormatFor(const vt_video_buffer* target) {
    if (target && target->format == 314) return media::PixelFormat::p010;
    if (target && target->format == 165) return media::PixelFormat::i420;
    return media::PixelFormat::nv12;
}

}  // namespace

extern "C" {

bool vt_video_open_decoder_session(vt_video_codec* codec) {
    const media::PixelFormat output = pixelFormatFor(codec->target);
    codec->session_pixel_format = uint32_t(output);
    codec->session.reset();
    if (!codec->format_description) return false;
    std::string error;
    codec->session = media::DecompressionSession::make(*codec->format_description, output, &error);
    if (!codec->session) {
        vt_video_backend_log(3, "vt-video: VTDecompressionSessionCreate failed: %s\n", error.c_str());
        return false;
    }
    vt_video_backend_log(1, "vt-video: %s session %ux%u, hardware decoder: no\n", vt_video_family_name(codec->family),
                         codec->width, codec->height);
    return true;
}

void vt_video_close_decoder_session(vt_video_codec* codec) {
    if (codec) codec->session.reset();
}

bool vt_video_use_format(vt_video_codec* codec, const media::FormatDescription& format) {
    codec->format_description = std::make_unique<media::FormatDescription>(format);
    if (codec->session && codec->session_pixel_format == uint32_t(pixelFormatFor(codec->target)) &&
        codec->session->canAcceptFormat(format))
        return true;
    vt_video_close_decoder_session(codec);
    return vt_video_open_decoder_session(codec);
}

bool vt_video_decode_sample(vt_video_codec* codec, const uint8_t* data, uint64_t length) {
    if (!codec->session || length == 0 || !codec->format_description) return false;
    codec->callback_status = 0;
    const uint64_t start = uptime();
    std::shared_ptr<media::PixelBuffer> picture;
    const int status = codec->session->decodeFrame({data, size_t(length)}, picture);
    const uint64_t end = uptime();
    codec->decode_time_total += end - start;
    codec->decode_time_max = std::max(codec->decode_time_max, end - start);
    if (codec->last_decode_end != 0) codec->gap_max = std::max(codec->gap_max, start - codec->last_decode_end);
    codec->last_decode_end = end;
    if (status == 0) {
        if (picture) codec->decoded_image = std::move(picture);
        return true;
    }
    const uint32_t before = codec->errors++;
    if (before <= 19) vt_video_backend_log(2, "vt-video: decode failed: %d / %d\n", status, codec->callback_status);
    return false;
}

void vt_video_deliver_picture(vt_video_codec* codec, vt_video_buffer* buffer) {
    std::shared_ptr<media::PixelBuffer> image = std::move(codec->decoded_image);
    codec->decoded_image.reset();
    if (!image) return;
    codec->frames += 1;
    if (auto* table = static_cast<const vt_video_callbacks*>(vt_video_backend_callbacks());
        table && table->picture_decoded) {
        vt_video_picture_info info;
        info.buffer = buffer;
        info.width = uint32_t(image->width);
        info.height = uint32_t(image->height);
        info.kind = 1;
        info.plane_count = uint32_t(image->planes.size());
        info.pixel_buffer = image.get();
        const uint64_t start = uptime();
        table->picture_decoded(codec, &info);
        codec->copy_time_total += uptime() - start;
    }
    codec->kept_images[codec->kept_index] = image;
    codec->kept_index = (codec->kept_index + 1) % 3;
    if (vt_video_backend_debug() && codec->frames % 120 == 0) {
        const uint64_t now = uptime();
        const double seconds = codec->stats_time ? double(now - codec->stats_time) / 1e9 : 0;
        vt_video_backend_log(1,
                             "vt-video: %u frames: decode %.2f ms (max %.1f), copy %.2f ms per frame, longest gap "
                             "%.1f ms, %.1f fps\n",
                             codec->frames, double(codec->decode_time_total / 120) / 1e6,
                             double(codec->decode_time_max) / 1e6, double(codec->copy_time_total / 120) / 1e6,
                             double(codec->gap_max) / 1e6, seconds > 0 ? 120 / seconds : 0.0);
        codec->decode_time_total = codec->copy_time_total = codec->decode_time_max = codec->gap_max = 0;
        codec->stats_time = now;
    }
}

}  // extern "C"
