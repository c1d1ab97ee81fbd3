// SUBMIT_3D of a clear stream with a fence, answered when the fence retires: through the device's
// control queue and the renderer thread, against the same stream and fence given to the renderer
// directly. The direct run starts the renderer on this thread and ends it before the device's run
// makes the process's renderer, so the two run in this order. Then a 1080p scanout presented by
// RESOURCE_FLUSH, against a copy of its bytes.
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "hypervisor/gpu/bridge/tests/VirglStream.h"
#include "hypervisor/gpu/tests/Requests3D.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

namespace korvane {
namespace {

using namespace testing;

constexpr uint32_t width = 256, height = 256;

std::vector<uint32_t> clearStream(uint32_t resource) {
    test::VirglStream stream;
    stream.surface(1, resource, formatB8G8R8A8).framebuffer(1).clear(0.1f, 0.2f, 0.3f, 1.0f);
    return stream.words;
}

std::atomic<uint64_t> lastFence{0};

void noteFence(void*, int, uint32_t, uint32_t, uint64_t fence) { lastFence.store(fence); }

void submitAndFenceDirect(benchmark::State& state) {
    char message[512] = "";
    static int cookie;
    if (quillon_start_apple_gl(&cookie, noteFence, nullptr, message, sizeof message) != 0) {
        state.SkipWithError(message);
        return;
    }
    quillon_create_context(1, 0, "bench", 5);
    quillon_create_resource(5, target2D, formatB8G8R8A8, bindRenderTarget, width, height, 1, 1, 0, 0, 0);
    quillon_attach_resource(1, 5);
    std::vector<uint32_t> stream = clearStream(5);
    uint64_t fence = 0;
    for (auto _ : state) {
        quillon_submit(1, stream.data(), uint32_t(stream.size() * 4));
        quillon_create_fence(++fence, 1);
        while (lastFence.load() != fence) quillon_poll();
    }
    quillon_destroy_resource(5);
    quillon_destroy_context(1);
    quillon_stop();
}
BENCHMARK(submitAndFenceDirect)->Unit(benchmark::kMicrosecond);

void submitAndFenceThroughTheDevice(benchmark::State& state) {
    std::shared_ptr<GPURenderer> renderer;
    try {
        std::lock_guard guard(GPURenderer::sharedLock());
        renderer = GPURenderer::shared(true, false);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    GuestRAM ram(4 << 20);
    VirtioGPU gpu(ram.memory(), ram.owner(), 1, renderer);
    GPUDriver driver(gpu, ram,
                     VirtioGPU::featureVersion1 | VirtioGPU::featureVirgl | VirtioGPU::featureContextInit);
    if (driver.answer(contextCreate(1, "bench")) != VirtioGPU::okNoData ||
        driver.answer(create3D(5, width, height)) != VirtioGPU::okNoData ||
        driver.answer(attachTo(1, 5)) != VirtioGPU::okNoData) {
        state.SkipWithError("the context couldn't be set up");
        return;
    }
    const std::vector<uint32_t> stream = clearStream(5);
    uint64_t fence = 0;
    for (auto _ : state) benchmark::DoNotOptimize(driver.answer(submit(1, stream, fenceFlag, ++fence)));
    gpu.shutDown3D();
}
BENCHMARK(submitAndFenceThroughTheDevice)->Unit(benchmark::kMicrosecond);

void present1080p(benchmark::State& state) {
    constexpr uint32_t fullWidth = 1920, fullHeight = 1080;
    std::shared_ptr<GPURenderer> renderer;
    try {
        std::lock_guard guard(GPURenderer::sharedLock());
        renderer = GPURenderer::shared(true, false);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    GuestRAM ram(4 << 20);
    VirtioGPU gpu(ram.memory(), ram.owner(), 1, renderer);
    GPUDriver driver(gpu, ram,
                     VirtioGPU::featureVersion1 | VirtioGPU::featureVirgl | VirtioGPU::featureContextInit);
    if (driver.answer(contextCreate(1, "bench")) != VirtioGPU::okNoData ||
        driver.answer(create3D(5, fullWidth, fullHeight)) != VirtioGPU::okNoData ||
        driver.answer(attachTo(1, 5)) != VirtioGPU::okNoData ||
        driver.answer(submit(1, clearStream(5))) != VirtioGPU::okNoData ||
        driver.answer(setScanout(0, 5, 0, 0, fullWidth, fullHeight)) != VirtioGPU::okNoData) {
        state.SkipWithError("the scanout couldn't be set up");
        return;
    }
    const Request flushRequest = flush(5);
    for (auto _ : state) benchmark::DoNotOptimize(driver.answer(flushRequest));
    state.SetBytesProcessed(int64_t(state.iterations()) * fullWidth * fullHeight * 4);
    gpu.shutDown3D();
}
BENCHMARK(present1080p)->Unit(benchmark::kMicrosecond);

void copy1080p(benchmark::State& state) {
    std::vector<uint8_t> from(1920 * 1080 * 4, 1), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(copy1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane
