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
    const auto path = std::filesystem::temp_directory_path() / ("decode-bench-" + std::to_string(getpid()) + ".h264");
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 120 -c:v libx264 -bf 0 "
        "-pix_fmt yuv420p -f h264 '" + path.string() + "'");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    media::FormatDescription format{media::fourCC("avc1"), {}};
    std::vector<std::vector<uint8_t>> samples;
    for (auto& unit : units(stream)) {
        const int type = unit[0] & 0x1F;
        if (type == 7 || type == 8) {
            if (format.parameterSets.size() < 2) format.parameterSets.push_back(unit);
        } else if (type == 1 || type == 5) {
            samples.push_back(lengthPrefixed(unit));
        }
    }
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
