#pragma once
// The video back end of the renderer's video contexts: its settings, the capability entries the
// guest driver sees, the per-machine limits, and the codec and buffer records with a decoder's
// frame cycle. Plain functions over plain records, called on the renderer's thread.
#include "hypervisor/gpu/video/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace media {
class DecompressionSession;
struct FormatDescription;
struct PixelBuffer;
}  // namespace media

struct vt_video_buffer {
    uint32_t format = 0;  // 165 IYUV, 166 NV12, 314 P010
    uint32_t width = 0, height = 0;
    uint32_t id = 0;
    void* opaque = nullptr;
};

struct vt_video_codec {
    uint32_t profile = 0;           // the guest's number
    uint32_t internal_profile = 0;  // the legacy numbering
    int32_t family = 0;             // 1 H.264, 2 HEVC, 3 VP9, 4 AV1
    uint32_t entrypoint = 0;        // 1 decode, 4 encode
    uint32_t level = 0, width = 0, height = 0;
    void* opaque = nullptr;
    vt_video_buffer* target = nullptr;
    // The compressed data of the current picture, gathered from its decode calls.
    byte_buffer bitstream;
    static constexpr size_t pictureSize = 5132;
    uint8_t picture[pictureSize] = {};
    uint8_t picture_pending = 0;
    uint32_t frames = 0, errors = 0;
    int32_t reference_defaults[2] = {-1, -1};
    // The decoder's state: its session and the format it was made for, the output format, the last
    // decoded picture and a ring keeping the last three delivered ones alive, timings (ns).
    std::unique_ptr<media::DecompressionSession> session;
    std::unique_ptr<media::FormatDescription> format_description;
    uint32_t session_pixel_format = 0;
    std::shared_ptr<media::PixelBuffer> decoded_image;
    std::shared_ptr<media::PixelBuffer> kept_images[3];
    uint32_t kept_index = 0;
    int32_t callback_status = 0;
    uint64_t decode_time_total = 0, copy_time_total = 0, stats_time = 0, decode_time_max = 0, gap_max = 0,
             last_decode_end = 0;
    std::mutex lock;
    vt_video_codec();
    ~vt_video_codec();
};

// What the renderer gets with a picture.
struct vt_video_picture_info {
    vt_video_buffer* buffer = nullptr;
    uint32_t reserved = 0;
    uint32_t width = 0, height = 0;
    uint32_t kind = 0;  // 1 a decoded picture, 2 the encoder's source picture
    uint32_t plane_count = 0;
    const media::PixelBuffer* pixel_buffer = nullptr;
};

struct vt_video_callbacks {
    void (*picture_decoded)(vt_video_codec* codec, const vt_video_picture_info* info);
    int (*upload_encoder_picture)(vt_video_codec* codec, const vt_video_picture_info* info);
    void (*encode_done)(vt_video_codec* codec, void* source, void* reference, uint32_t count, const void* const* data,
                        const uint32_t* sizes);
};

struct vt_video_codec_args {
    uint32_t profile, entrypoint, chroma_format, level, width, height, max_references, flags;
    void* opaque;
};

struct vt_video_buffer_args {
    uint32_t format, width, height, interlaced;
    void* opaque;
};

// A rate gate for repeated refusals: at most one line per ten seconds.
struct vt_video_log_gate_state {
    uint64_t last_pass = 0;  // monotonic nanoseconds plus one; 0: never
    uint32_t suppressed = 0;
};

extern "C" {

// Lines of the back end, with their level (0 debug, 1 info, 2 warning, 3 error).
typedef void (*vt_video_log_sink)(int level, const char* line);
void vt_video_set_log_sink(vt_video_log_sink sink);

int vt_video_init(void* device, const void* callbacks, uint32_t flags);
void vt_video_fini(void);
// A 32-bit count then at most 32 entries of four 32-bit words; -1 before init.
int vt_video_fill_caps(uint32_t* caps);
vt_video_codec* vt_video_create_codec(const vt_video_codec_args* args);
void vt_video_destroy_codec(vt_video_codec* codec);
uint32_t vt_video_codec_profile(const vt_video_codec* codec);
void* vt_video_codec_opaque(const vt_video_codec* codec);
vt_video_buffer* vt_video_create_buffer(const vt_video_buffer_args* args);
void vt_video_destroy_buffer(vt_video_buffer* buffer);
uint32_t vt_video_buffer_id(const vt_video_buffer* buffer);
void* vt_video_buffer_opaque(const vt_video_buffer* buffer);
int vt_video_begin_frame(vt_video_codec* codec, vt_video_buffer* buffer);
int vt_video_decode_bitstream(vt_video_codec* codec, vt_video_buffer* buffer, const void* picture, uint32_t count,
                              const void* const* data, const uint32_t* sizes);
int vt_video_end_frame(vt_video_codec* codec, vt_video_buffer* buffer, uint32_t handle);
bool vt_video_encoder_available(int32_t family);
int32_t vt_video_codec_family(uint32_t internalProfile);
// A decoder's session: made for the codec's format description in the pixel format of its target.
bool vt_video_open_decoder_session(vt_video_codec* codec);
void vt_video_close_decoder_session(vt_video_codec* codec);
// Adopts a new format description, keeping the session when it can take it.
bool vt_video_use_format(vt_video_codec* codec, const media::FormatDescription& format);
// Decodes one picture given as one sample; true when a picture came out of it.
bool vt_video_decode_sample(vt_video_codec* codec, const uint8_t* data, uint64_t length);
// Hands the last decoded picture to the renderer for `buffer` and keeps it in the ring.
void vt_video_deliver_picture(vt_video_codec* codec, vt_video_buffer* buffer);
// True when a line may pass; `suppressed` gets how many were held back since the last one.
bool vt_video_log_gate(vt_video_log_gate_state* gate, uint32_t* suppressed);
// The internal profile of a guest's number under the current numbering (0: none).
uint32_t vt_video_internal_profile(uint32_t guestProfile);
}
