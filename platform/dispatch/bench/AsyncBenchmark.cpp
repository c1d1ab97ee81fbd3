#include "platform/dispatch/Queue.h"

#include <benchmark/benchmark.h>

#include <atomic>

// Blocks per second through one serial queue: each iteration queues a batch and waits for it.
static void SerialQueueAsync(benchmark::State& state) {
    dispatch::Queue queue("bench serial");
    const int batch = int(state.range(0));
    std::atomic<long> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue.sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * batch);
    benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(SerialQueueAsync)->Arg(1)->Arg(1000);

// The round trip of a sync onto a serial queue.
static void SerialQueueSync(benchmark::State& state) {
    dispatch::Queue queue("bench sync");
    for (auto _ : state) queue.sync([] {});
}
BENCHMARK(SerialQueueSync);
