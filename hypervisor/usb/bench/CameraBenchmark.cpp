// The camera's per-picture work at its largest size: drawing the test pattern, and a picture
// going from the feed through the payloads the guest reads.
#include "hypervisor/usb/CameraTestPattern.h"
#include "hypervisor/usb/USBCamera.h"

#include <benchmark/benchmark.h>

namespace korvane {
namespace {

void DrawTestPattern(benchmark::State& state) {
    const auto format = state.range(0) ? CameraPixelFormat::yuy2 : CameraPixelFormat::nv12;
    int64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(CameraTestPattern::draw(format, 1920, 1080, n++));
    state.SetBytesProcessed(state.iterations() * int64_t(CameraRequest{format, 1920, 1080, 30}.pictureBytes()));
}
BENCHMARK(DrawTestPattern)->Arg(0)->Arg(1);

class HeldFeed final : public CameraFeed {
public:
    void start(const CameraRequest&, std::function<void(std::vector<uint8_t>)> onPicture) override {
        deliver = std::move(onPicture);
    }
    void stop() override {}
    std::function<void(std::vector<uint8_t>)> deliver;
};

void StreamPicture(benchmark::State& state) {
    auto feed = std::make_shared<HeldFeed>();
    auto camera = std::make_shared<USBCamera>(feed);
    std::vector<uint8_t> commit(26, 0);
    commit[2] = 2;  // YUY2
    commit[3] = 2;  // 1920×1080
    camera->control(0x21, 0x01, 0x0200, 0x0001, 26, commit);
    const std::vector<uint8_t> picture(4147200, 0x80);
    const int transfer = int(state.range(0));
    for (auto _ : state) {
        feed->deliver(picture);
        while (auto payload = camera->receive(1, transfer)) benchmark::DoNotOptimize(payload->data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(picture.size()));
}
BENCHMARK(StreamPicture)->Arg(262144)->Arg(16384);

}  // namespace
}  // namespace korvane
