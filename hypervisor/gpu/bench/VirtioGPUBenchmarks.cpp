// A 2D frame as a guest driver sends it: TRANSFER_TO_HOST_2D of a whole 1920 × 1080 resource from
// its backing in guest RAM, then RESOURCE_FLUSH, each through the control queue.
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/tests/GPUDriver.h"
#include "hypervisor/gpu/tests/GuestRAM.h"

#include <benchmark/benchmark.h>

namespace korvane {
namespace {

using namespace testing;

// Argument: the backing's piece size in bytes (0: one piece). Pieces are attached in reverse
// order of their addresses, as a driver's scattered pages may be.
void transferAndFlush1080p(benchmark::State& state) {
    constexpr uint32_t width = 1920, height = 1080, bytes = width * height * 4;
    GuestRAM ram(16 << 20);
    VirtioGPU gpu(ram.memory(), ram.owner());
    GPUDriver driver(gpu, ram);
    for (uint32_t i = 0; i < bytes / 4; ++i) ram.put32(GPUDriver::dataArea + 4 * uint64_t(i), i * 2654435761u);
    const uint32_t piece = state.range(0) == 0 ? bytes : uint32_t(state.range(0));
    std::vector<VirtioGPU::BackingPiece> pieces;
    const uint32_t count = (bytes + piece - 1) / piece;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t at = k * piece;
        pieces.push_back({GPUDriver::dataArea + at, std::min(piece, bytes - at)});
    }
    // Reverse the order in RAM, keep the order in the backing: piece k holds bytes k × piece on.
    if (count > 1) {
        std::vector<uint8_t> copy(ram.at(GPUDriver::dataArea), ram.at(GPUDriver::dataArea) + bytes);
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t place = GPUDriver::dataArea + uint64_t(count - 1 - k) * piece;
            std::memcpy(ram.at(place), copy.data() + uint64_t(k) * piece, pieces[k].length);
            pieces[k].address = place;
        }
    }
    if (driver.answer(create2D(1, width, height)) != VirtioGPU::okNoData ||
        driver.answer(attach(1, pieces)) != VirtioGPU::okNoData ||
        driver.answer(setScanout(0, 1, 0, 0, width, height)) != VirtioGPU::okNoData) {
        state.SkipWithError("the resource couldn't be set up");
        return;
    }
    const Request transferRequest = transfer(1, 0, 0, width, height), flushRequest = flush(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver.answer(transferRequest));
        benchmark::DoNotOptimize(driver.answer(flushRequest));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(transferAndFlush1080p)->Arg(0)->Arg(4096)->Arg(4096 * 16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane

