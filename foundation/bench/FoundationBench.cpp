#include "foundation/Base64.h"
#include "foundation/LineFramer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Messages on sockets pass through the framer byte for byte.
void BM_LineFramer(benchmark::State& state) {
    std::string stream;
    while (stream.size() < (1u << 20)) stream += std::string(size_t(state.range(0)), 'x') + "\n";
    for (auto _ : state) {
        brisel::LineFramer framer;
        std::vector<std::string> lines;
        for (size_t at = 0; at < stream.size(); at += 65536) {
            bool fits = framer.feed(std::string_view(stream).substr(at, 65536), lines);
            benchmark::DoNotOptimize(fits);
        }
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_LineFramer)->Arg(64)->Arg(4096);

void BM_Base64Decode(benchmark::State& state) {
    std::string text = brisel::base64Encode(std::string(1u << 20, '\x5a'));
    for (auto _ : state) benchmark::DoNotOptimize(brisel::base64Decode(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64Decode);

}
