// Device-access exits per second on a whole machine: a guest stores to a device register in a
// loop (guest store -> hypervisor exit -> decode -> device -> resume) and then powers off.
#include "hypervisor/engine/Machine.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace {

void guestDeviceStores(benchmark::State& state) {
    constexpr double stores = 200000;  // the count in the guest
    auto folder = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (auto _ : state) {
        korvane::Machine::Configuration configuration;
        configuration.firmwarePath = std::string(GUESTS) + "/stores.bin";
        configuration.variablesPath = (folder / "variables.fd").string();
        configuration.ramSize = 64 << 20;
        configuration.cpuCount = 1;
        korvane::Machine machine(configuration);
        auto start = std::chrono::steady_clock::now();
        machine.startCPUs();
        machine.waitUntilStopped();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::filesystem::remove_all(folder);
    state.counters["exits"] = benchmark::Counter(stores * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(guestDeviceStores)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
