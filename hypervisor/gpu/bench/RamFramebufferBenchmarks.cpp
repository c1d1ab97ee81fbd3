// The firmware screen's per-frame costs on a 1920 × 1080 framebuffer: the sampled signature, and
// the shadow comparison when nothing changed and when every frame changes.
#include "hypervisor/gpu/RamFramebuffer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint64_t ramBase = 0x40000000;
constexpr int64_t width = 1920, height = 1080, stride = width * 4;

struct Screen {
    std::vector<uint8_t> ram = std::vector<uint8_t>(size_t(stride * height) + 4096, 0x5A);
    korvane::RamFramebuffer framebuffer{korvane::GuestMemory{ramBase, ram.size(), ram.data()}, nullptr};
    Screen() { framebuffer.setGeometry(ramBase + 4096, width, height, stride); }
};

void contentHash(benchmark::State& state) {
    Screen screen;
    for (auto _ : state) benchmark::DoNotOptimize(screen.framebuffer.contentHash());
}
BENCHMARK(contentHash);

void refreshShadowUnchanged(benchmark::State& state) {
    Screen screen;
    (void)screen.framebuffer.refreshShadow();
    for (auto _ : state) benchmark::DoNotOptimize(screen.framebuffer.refreshShadow());
    state.SetBytesProcessed(int64_t(state.iterations()) * stride * height);
}
BENCHMARK(refreshShadowUnchanged);

void refreshShadowChanged(benchmark::State& state) {
    Screen screen;
    (void)screen.framebuffer.refreshShadow();
    uint8_t value = 0;
    for (auto _ : state) {
        screen.ram[4096 + size_t(stride * height) - 1] = ++value;  // the last byte: the whole compare runs
        benchmark::DoNotOptimize(screen.framebuffer.refreshShadow());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stride * height);
}
BENCHMARK(refreshShadowChanged);

}  // namespace
