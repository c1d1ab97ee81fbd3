// Exits per second through the device-access path: syndrome decode, device lookup, the PL011's
// register, register write-back. The hypervisor's own exit and resume are not part of it.
#include "hypervisor/engine/DeviceBus.h"
#include "hypervisor/engine/VCPURegisters.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/platform/PL031.h"

#include <benchmark/benchmark.h>

namespace {

class Registers final : public korvane::VCPURegisters {
public:
    uint64_t x(unsigned n) override { return regs[n]; }
    void setX(unsigned n, uint64_t value) override { regs[n] = value; }
    std::array<uint8_t, 16> q(unsigned) override { return {}; }
    void setQ(unsigned, const std::array<uint8_t, 16>&) override {}
    uint64_t pc() override { return 0; }
    uint64_t cpsr() override { return 5; }
    uint64_t sp(bool) override { return 0; }
    void setSP(bool, uint64_t) override {}
    uint64_t regs[31] = {};
};

void deviceStore(benchmark::State& state) {
    korvane::PL011 uart(0x9000000);
    korvane::PL031 clock(0x9010000);
    uint64_t sent = 0;
    uart.onOutput = [&](uint8_t byte) { sent += byte; };
    korvane::DeviceBus bus;
    bus.devices = {&clock, &uart};
    Registers cpu;
    cpu.regs[1] = 'x';
    const uint64_t storeByte = uint64_t(0x24) << 26 | 1u << 24 | 1u << 16 | 1u << 6;  // STRB W1
    for (auto _ : state) bus.handleDataAbort(storeByte, 0x9000000, cpu, {});
    benchmark::DoNotOptimize(sent);
    state.counters["exits"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(deviceStore);

void deviceLoad(benchmark::State& state) {
    korvane::PL011 uart(0x9000000);
    korvane::DeviceBus bus;
    bus.devices = {&uart};
    Registers cpu;
    const uint64_t loadWord = uint64_t(0x24) << 26 | 1u << 24 | 2u << 22 | 1u << 16;  // LDR W1 (UARTFR)
    for (auto _ : state) bus.handleDataAbort(loadWord, 0x9000018, cpu, {});
    state.counters["exits"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(deviceLoad);

}  // namespace
