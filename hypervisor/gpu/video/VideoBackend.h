#pragma once
// The video back end of the renderer's video contexts: its settings, the capability entries the
// guest driver sees, the per-machine limits, and the codec and buffer records with a decoder's
// frame cycle. Plain functions over plain records, called on the renderer's thread.
#include "hypervisor/gpu/video/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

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
    std::mutex lock;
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
// True when a line may pass; `suppressed` gets how many were held back since the last one.
bool vt_video_log_gate(vt_video_log_gate_state* gate, uint32_t* suppressed);
// The internal profile of a guest's number under the current numbering (0: none).
uint32_t vt_video_internal_profile(uint32_t guestProfile);
}
