// Decoding a 720p H.264 clip that ffmpeg encoded, picture by picture through a codec's session into
// NV12 pictures, as frames per second; compare with `ffmpeg -benchmark -i clip -pix_fmt nv12 -f null -`.
#include "hypervisor/gpu/video/VideoBackend.h"
#include "platform/media/Codecs.h"
#include "platform/media/tests/FFmpegPeer.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace media::testing;

void decode720p(benchmark::State& state) {
    H264Clip clip(1280, 720, "nv12", 120, "testsrc2");
    const media::FormatDescription& format = clip.format;
    const std::vector<std::vector<uint8_t>>& samples = clip.samples;
    if (samples.empty()) {
        state.SkipWithError("ffmpeg made no clip");
        return;
    }
    vt_video_init(nullptr, nullptr, 0);
    vt_video_codec_args args{9, 1, 1, 0, 1280, 720, 16, 0, nullptr};
    vt_video_codec* codec = vt_video_create_codec(&args);
    vt_video_buffer_args bufferArgs{166, 1280, 720, 0, nullptr};
    vt_video_buffer* target = vt_video_create_buffer(&bufferArgs);
    int64_t pictures = 0;
    for (auto _ : state) {
        codec->target = target;
        vt_video_close_decoder_session(codec);
        vt_video_use_format(codec, format);
        for (const auto& sample : samples) {
            vt_video_decode_sample(codec, sample.data(), sample.size());
            vt_video_deliver_picture(codec, target);
            ++pictures;
        }
    }
    state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
    vt_video_destroy_buffer(target);
    vt_video_destroy_codec(codec);
    vt_video_fini();
}
BENCHMARK(decode720p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
