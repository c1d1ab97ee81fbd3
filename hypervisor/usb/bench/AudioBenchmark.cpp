// The audio device's per-packet path: the guest's 1 ms speaker packet in (192 bytes of stereo) and
// 1 ms microphone packet out (96 bytes of mono), with the simulated host devices pulling and
// pushing on real timers meanwhile; and one host pull of the output ring.
#include "hypervisor/usb/USBAudio.h"
#include "platform/audio/SimulatedSystem.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace korvane {
namespace {

std::optional<Bytes> control(USBAudio& audio, uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
    return audio.control(type, request, value, index, 0, {});
}

// A device with both functions streaming and both host sides running.
std::unique_ptr<USBAudio> streamingDevice() {
    auto audio = std::make_unique<USBAudio>(true, true, true, true);
    control(*audio, 0x00, 0x09, 1, 0);
    control(*audio, 0x01, 0x0B, 1, 1);
    control(*audio, 0x01, 0x0B, 1, 2);
    for (int wait = 0; wait < 200 && !(audio->output().status().running && audio->input().hasEngine()); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return audio;
}

void BM_PacketInAndOut(benchmark::State& state) {
    audio::ScopedSystem scoped(std::make_shared<audio::SimulatedSystem>());
    auto audio = streamingDevice();
    if (!audio->output().status().running) state.SkipWithError("the simulated output didn't start");
    Bytes speaker(192);
    for (size_t i = 0; i < speaker.size(); ++i) speaker[i] = uint8_t(i * 13);
    for (auto _ : state) {
        audio->transfer(1, speaker, [](bool) {});
        benchmark::DoNotOptimize(audio->receive(2, 96));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (192 + 96));
    audio->stopOutput();
    audio->stopInput();
}
BENCHMARK(BM_PacketInAndOut);

// One host pull of 512 frames from a playing ring, refilled by 1 ms packets as the guest would.
void BM_RenderPull(benchmark::State& state) {
    // No devices: the benchmark is the only one pulling.
    audio::ScopedSystem scoped(std::make_shared<audio::SimulatedSystem>(audio::SimulatedSystem::Settings{
        audio::SimulatedSystem::OutputDevice{48000, 1 << 20}, std::nullopt}));
    auto output = AudioOutput::make();
    output->start();
    for (int wait = 0; wait < 200 && !output->status().running; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!output->status().running) state.SkipWithError("the simulated output didn't start");
    Bytes packet(192, 0x11);
    std::vector<float> left(512), right(512);
    float* buffers[] = {left.data(), right.data()};
    for (auto _ : state) {
        for (int i = 0; i < 11; ++i) output->write(packet);
        output->render(512, buffers);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations());
    output->shutdown();
}
BENCHMARK(BM_RenderPull);

}  // namespace
}  // namespace korvane
