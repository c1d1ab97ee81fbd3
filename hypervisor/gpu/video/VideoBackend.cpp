#include "hypervisor/gpu/video/VideoBackend.h"

#include "hypervisor/gpu/video/VideoBackendState.h"

#include "platform/media/Codecs.h"
#include "platform/media/DecompressionSession.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t entrypointDecode = 1, entrypointEncode = 4;
constexpr uint32_t largestOpenDecoders = 48, largestOpenEncoders = 12;
constexpr uint64_t largestBitstream = 64ull << 20;
constexpr uint32_t decodeFlags = 0x20000003, encodeFlags = 0x08000003;

bool initialized = false;
bool legacyProfiles = false;
bool debugLines = false;
const void* callbacks = nullptr;
uint32_t openDecoders = 0, openEncoders = 0;
int32_t encoderOffered[2] = {-1, -1};
vt_video_log_gate_state decoderGate, encoderGate;
uint32_t nextBufferID = 1;
vt_video_log_sink logSink = nullptr;


bool isSet(const char* name) { return std::getenv(name) != nullptr; }

bool equals(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set && std::strcmp(set, value) == 0;
}

bool decodes(const char (&code)[5]) { return media::isHardwareDecodeSupported(media::fourCC(code)); }

bool offersVP9() { return decodes("vp09") && !isSet("BRISEL_VIDEO_NO_VP9"); }
bool offersHEVC() { return decodes("hvc1") && !isSet("BRISEL_VIDEO_NO_HEVC"); }
bool offersAV1() { return equals("BRISEL_VIDEO_AV1", "1") && decodes("av01"); }

// " (and N more since the last message)" when lines were held back.
void suffixOf(uint32_t suppressed, char (&suffix)[64]) {
    suffix[0] = '\0';
    if (suppressed > 0) std::snprintf(suffix, sizeof suffix, " (and %u more since the last message)", suppressed);
}

// A codec past the machine's limit: one line per ten seconds under the kind's gate, then none.
vt_video_codec* refuseOverLimit(vt_video_log_gate_state& gate, uint32_t open, const char* kind) {
    uint32_t suppressed = 0;
    if (vt_video_log_gate(&gate, &suppressed)) {
        char suffix[64];
        suffixOf(suppressed, suffix);
        vt_video_backend_log(2, "vt-video: %u %s already open in this VM, refused one more%s\n", open, kind, suffix);
    }
    return nullptr;
}

}  // namespace

vt_video_codec::vt_video_codec() = default;
vt_video_codec::~vt_video_codec() = default;

extern "C" {

void vt_video_backend_log(int level, const char* format, ...) {
    if (!logSink) return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    logSink(level, line);
}

const void* vt_video_backend_callbacks(void) { return callbacks; }

const char* vt_video_family_name(int32_t family) {
    switch (family) {
    case 1: return "H.264";
    case 2: return "HEVC";
    case 3: return "VP9";
    default: return "AV1";
    }
}
bool vt_video_backend_debug(void) { return debugLines; }

void vt_video_set_log_sink(vt_video_log_sink sink) { logSink = sink; }

int32_t vt_video_codec_family(uint32_t profile) {
    if (profile >= 9 && profile <= 13) return 1;
    if (profile == 17 || profile == 18) return 2;
    if (profile == 23 || profile == 24) return 3;
    if (profile == 25) return 4;
    return 0;
}

uint32_t vt_video_internal_profile(uint32_t guest) {
    if (legacyProfiles) return guest;
    if (guest >= 7 && guest <= 16) return guest + 2;
    if (guest >= 23 && guest <= 26) return guest - 1;
    return 0;
}

int vt_video_init(void*, const void* table, uint32_t) {
    legacyProfiles = equals("BRISEL_VIRGL_VIDEO_ABI", "legacy");
    const char* debug = std::getenv("BRISEL_VIDEO_DEBUG");
    debugLines = debug && debug[0] == '1';
    callbacks = table;
    initialized = true;
    vt_video_backend_log(1, "vt-video: VideoToolbox video decode on (H.264 %s, VP9 %s, AV1 %s, guest profile numbers: %s)\n",
        decodes("avc1") ? "hw" : "sw", decodes("vp09") ? "hw" : "no", decodes("av01") ? "hw" : "no",
        legacyProfiles ? "legacy" : "Mesa 26");
    return 0;
}

void vt_video_fini(void) {
    initialized = false;
    callbacks = nullptr;
}

bool vt_video_encoder_available(int32_t family) {
    if (family != 1 && family != 2) return false;
    int32_t& offered = encoderOffered[family - 1];
    if (offered >= 0) return offered == 1;
    if (isSet("BRISEL_VIDEO_NO_ENCODE") || (family == 2 && isSet("BRISEL_VIDEO_NO_HEVC")))
        offered = 0;
    else
        offered = media::isHardwareEncodeSupported(media::fourCC(family == 1 ? "avc1" : "hvc1")) ? 1 : 0;
    vt_video_backend_log(1, "vt-video: hardware %s encoding %s\n", vt_video_family_name(family), offered ? "offered" : "not offered");
    return offered == 1;
}

int vt_video_fill_caps(uint32_t* caps) {
    if (!caps || !initialized) return -1;
    caps[0] = 0;
    auto add = [&](uint32_t legacy, uint32_t mesa, uint32_t entrypoint, uint32_t width, uint32_t height,
                   uint32_t format, uint32_t macroblocks) {
        if (caps[0] >= 32) return;
        uint32_t* entry = caps + 1 + 4 * caps[0];
        entry[0] = ((legacyProfiles ? legacy : mesa) & 0xFF) | (entrypoint & 0xFF) << 8;
        entry[1] = (width & 0xFFFF) | (height & 0xFFFF) << 16;
        entry[2] = (format & 0xFFFF) | (macroblocks & 0xFFFF) << 16;
        entry[3] = entrypoint == entrypointEncode ? encodeFlags : decodeFlags;
        caps[0] += 1;
    };
    if (decodes("avc1"))
        for (auto [legacy, mesa] : {std::pair{10u, 8u}, {11u, 9u}, {13u, 11u}})
            add(legacy, mesa, entrypointDecode, 4096, 4096, 166, 65535);
    if (offersVP9()) {
        add(23, 24, entrypointDecode, 8192, 8192, 166, 65535);
        add(24, 25, entrypointDecode, 8192, 8192, 314, 65535);
    }
    if (offersHEVC()) {
        add(17, 15, entrypointDecode, 8192, 8192, 166, 65535);
        add(18, 16, entrypointDecode, 8192, 8192, 314, 65535);
    }
    if (offersAV1()) add(25, 26, entrypointDecode, 8192, 8192, 166, 65535);
    if (vt_video_encoder_available(1))
        for (auto [legacy, mesa] : {std::pair{10u, 8u}, {11u, 9u}, {13u, 11u}})
            add(legacy, mesa, entrypointEncode, 4096, 2304, 166, 36864);
    if (vt_video_encoder_available(2)) add(17, 15, entrypointEncode, 4096, 2304, 166, 36864);
    return 0;
}

bool vt_video_log_gate(vt_video_log_gate_state* gate, uint32_t* suppressed) {
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count()) +
                         1;
    if (gate->last_pass != 0 && now - gate->last_pass <= 9'999'999'999ull) {
        gate->suppressed += 1;
        return false;
    }
    *suppressed = gate->suppressed;
    gate->suppressed = 0;
    gate->last_pass = now;
    return true;
}

vt_video_codec* vt_video_create_codec(const vt_video_codec_args* args) {
    if (!args || !initialized) return nullptr;
    const uint32_t internal = vt_video_internal_profile(args->profile);
    const int32_t family = vt_video_codec_family(internal);
    if (args->entrypoint == entrypointDecode) {
        const bool accepted = (internal >= 9 && internal <= 13 && decodes("avc1")) ||
                              ((internal == 17 || internal == 18) && offersHEVC()) ||
                              ((internal == 23 || internal == 24) && offersVP9()) || (internal == 25 && offersAV1());
        if (!accepted) {
            vt_video_backend_log(2, "vt-video: unsupported profile %u entrypoint %u\n", args->profile, args->entrypoint);
            return nullptr;
        }
        if (openDecoders >= largestOpenDecoders) return refuseOverLimit(decoderGate, openDecoders, "decoders");
    } else if (args->entrypoint == entrypointEncode) {
        const bool accepted = family != 0 && vt_video_encoder_available(family) && internal != 18 &&
                              args->width >= 16 && args->width <= 4096 && args->height >= 16 && args->height <= 2304;
        if (!accepted) {
            vt_video_backend_log(2, "vt-video: unsupported encoder profile %u %ux%u\n", args->profile, args->width, args->height);
            return nullptr;
        }
        if (openEncoders >= largestOpenEncoders) return refuseOverLimit(encoderGate, openEncoders, "encoders");
    } else {
        vt_video_backend_log(2, "vt-video: unsupported profile %u entrypoint %u\n", args->profile, args->entrypoint);
        return nullptr;
    }
    auto* codec = new (std::nothrow) vt_video_codec;
    if (!codec) return nullptr;
    codec->profile = args->profile;
    codec->internal_profile = internal;
    codec->family = family;
    codec->entrypoint = args->entrypoint;
    codec->level = args->level;
    codec->width = args->width;
    codec->height = args->height;
    codec->opaque = args->opaque;
    if (codec->entrypoint == entrypointEncode) ++openEncoders;
    if (debugLines)
        vt_video_backend_log(1, "vt-video: codec profile %u (%s) %ux%u\n", args->profile, vt_video_family_name(family), args->width, args->height);
    if (codec->entrypoint == entrypointDecode) ++openDecoders;
    return codec;
}

void vt_video_destroy_codec(vt_video_codec* codec) {
    if (!codec) return;
    if (codec->entrypoint == entrypointDecode) {
        --openDecoders;
        if (debugLines) vt_video_backend_log(1, "vt-video: codec done: %u frames, %u errors\n", codec->frames, codec->errors);
    }
    vt_video_close_decoder_session(codec);
    vt_video_bytes_free(&codec->bitstream);
    if (codec->entrypoint == entrypointEncode) --openEncoders;
    delete codec;
}

uint32_t vt_video_codec_profile(const vt_video_codec* codec) { return codec ? codec->internal_profile : 0; }
void* vt_video_codec_opaque(const vt_video_codec* codec) { return codec ? codec->opaque : nullptr; }

vt_video_buffer* vt_video_create_buffer(const vt_video_buffer_args* args) {
    if (!args || !initialized) return nullptr;
    if (args->format != 165 && args->format != 166 && args->format != 314) {
        vt_video_backend_log(2, "vt-video: buffer format %d not supported\n", int(args->format));
        return nullptr;
    }
    auto* buffer = new (std::nothrow) vt_video_buffer;
    if (!buffer) return nullptr;
    buffer->format = args->format;
    buffer->width = args->width;
    buffer->height = args->height;
    buffer->opaque = args->opaque;
    buffer->id = nextBufferID++;
    return buffer;
}

void vt_video_destroy_buffer(vt_video_buffer* buffer) { delete buffer; }
uint32_t vt_video_buffer_id(const vt_video_buffer* buffer) { return buffer ? buffer->id : 0; }
void* vt_video_buffer_opaque(const vt_video_buffer* buffer) { return buffer ? buffer->opaque : nullptr; }

int vt_video_begin_frame(vt_video_codec* codec, vt_video_buffer* buffer) {
    if (!codec || !buffer) return -1;
    codec->target = buffer;
    codec->bitstream.length = 0;
    codec->picture_pending = 0;
    return 0;
}

int vt_video_decode_bitstream(vt_video_codec* codec, vt_video_buffer* buffer, const void* picture, uint32_t count,
                              const void* const* data, const uint32_t* sizes) {
    if (!codec || !buffer || !picture) return -1;
    uint16_t pictureProfile;
    std::memcpy(&pictureProfile, picture, 2);
    if (pictureProfile != codec->profile) {
        vt_video_backend_log(3, "vt-video: profiles not matched, picture: %d, codec: %u\n", int(pictureProfile), codec->profile);
        return -1;
    }
    codec->target = buffer;
    std::memcpy(codec->picture, picture, vt_video_codec::pictureSize);
    codec->picture_pending = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t length = sizes[i];
        if (length > largestBitstream - codec->bitstream.length) return -1;
        if (vt_video_bytes_append(&codec->bitstream, data[i], length) != 0) return -1;
    }
    return 0;
}

int vt_video_end_frame(vt_video_codec* codec, vt_video_buffer* buffer, uint32_t) {
    if (!codec || !buffer) return -1;
    codec->target = buffer;
    int result = 0;
    if (codec->picture_pending && codec->bitstream.length != 0) {
        // The per-codec decoders are not built yet: a gathered picture fails.
        result = -1;
        codec->errors += 1;
        codec->bitstream.length = 0;
        codec->picture_pending = 0;
    }
    codec->target = nullptr;
    return result;
}

}  // extern "C"
