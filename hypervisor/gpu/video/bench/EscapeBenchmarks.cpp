// Emulation prevention of a 1 MiB slice payload, packed as a NAL unit and de-escaped again, against
// a plain copy of the same bytes.
#include "hypervisor/gpu/video/AnnexB.h"
#include "hypervisor/gpu/video/ByteBuffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Coded slice data: mostly random bytes, with the zero runs entropy coders leave now and then.
std::vector<uint8_t> payload() {
    std::vector<uint8_t> bytes(1 << 20);
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = uint8_t(random());
    for (size_t i = 0; i + 3 < bytes.size(); i += 997) bytes[i] = bytes[i + 1] = 0;
    return bytes;
}

void copyPayload(benchmark::State& state) {
    const std::vector<uint8_t> bytes = payload();
    std::vector<uint8_t> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(copyPayload);

void packNAL(benchmark::State& state) {
    const std::vector<uint8_t> bytes = payload();
    byte_buffer buffer;
    for (auto _ : state) {
        buffer.length = 0;
        benchmark::DoNotOptimize(vt_video_nal_append(&buffer, 0x26, 0x01, bytes.data(), bytes.size()));
    }
    vt_video_bytes_free(&buffer);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(packNAL);

void unescapePayload(benchmark::State& state) {
    const std::vector<uint8_t> bytes = payload();
    for (auto _ : state) benchmark::DoNotOptimize(vt_video_unescape(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(unescapePayload);

}  // namespace
