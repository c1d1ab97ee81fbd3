// Guest execution speed through the layer, against unicorn alone (no hooks, no exits) as the
// ceiling: instructions per second of a loop, and device-access exits per second.
#include "platform/hypervisor/Hypervisor.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

constexpr uint64_t ramBase = 0x40000000, ramSize = 1 << 20, device = 0x09000000;

std::string guest(const char* name) {
    std::ifstream in(std::string(HV_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Layer {
    explicit Layer(const char* name) {
        if (!hypervisor::ok(hypervisor::vmCreate())) throw std::runtime_error("vmCreate");
        ram = static_cast<uint8_t*>(mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::string image = guest(name);
        std::memcpy(ram, image.data(), image.size());
        check(hypervisor::vmMap(ram, ramBase, ramSize, hypervisor::memoryRead | hypervisor::memoryWrite | hypervisor::memoryExecute),
              "vmMap");
        check(hypervisor::vcpuCreate(vcpu, exit), "vcpuCreate");
    }
    // Teardown failures can't be reported from a destructor, and the process ends after the run.
    ~Layer() {
        (void)hypervisor::vcpuDestroy(vcpu);
        (void)hypervisor::vmUnmap(ramBase, ramSize);
        (void)hypervisor::vmDestroy();
        munmap(ram, ramSize);
    }
    static void check(hypervisor::Status status, const char* call) {
        if (!hypervisor::ok(status)) throw std::runtime_error(call);
    }
    void set(unsigned reg, uint64_t value) { check(hypervisor::vcpuSetReg(vcpu, static_cast<hypervisor::Reg>(reg), value), "vcpuSetReg"); }
    uint64_t get(unsigned reg) {
        uint64_t value = 0;
        check(hypervisor::vcpuGetReg(vcpu, static_cast<hypervisor::Reg>(reg), value), "vcpuGetReg");
        return value;
    }
    uint8_t* ram;
    hypervisor::VCPU vcpu;
    hypervisor::VCPUExit* exit;
};

struct Bare {
    explicit Bare(const char* name) {
        uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc);
        int model = UC_CPU_ARM64_MAX;
        uc_ctl_set_cpu_model(uc, model);
        ram = static_cast<uint8_t*>(mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::string image = guest(name);
        std::memcpy(ram, image.data(), image.size());
        uc_mem_map_ptr(uc, ramBase, ramSize, UC_PROT_ALL, ram);
        // Stop at the guest's report (fourth instruction) without unicorn's per-start end address.
        uc_ctl_exits_enable(uc);
        uint64_t report = ramBase + 12;
        uc_ctl_set_exits(uc, &report, 1);
    }
    ~Bare() {
        uc_close(uc);
        munmap(ram, ramSize);
    }
    uc_engine* uc;
    uint8_t* ram;
};

constexpr uint64_t loopIterations = 10'000'000;

void GuestLoopThroughLayer(benchmark::State& state) {
    Layer layer("loop");
    for (auto _ : state) {
        layer.set(31, ramBase);
        layer.set(1, loopIterations);
        Layer::check(hypervisor::vcpuRun(layer.vcpu), "vcpuRun");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * loopIterations * 3));
}
BENCHMARK(GuestLoopThroughLayer)->Unit(benchmark::kMillisecond);

// The same loop on four vCPUs at once, each on its own thread: the layer runs one engine at a
// time, so the total rate must stay at least one vCPU's (handing over must not cost more than it
// gives). Items are the instructions of all four.
void GuestLoopOnFourVCPUs(benchmark::State& state) {
    constexpr int vcpus = 4;
    Layer layer("loop");
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int i = 0; i < vcpus; ++i) {
            threads.emplace_back([&] {
                hypervisor::VCPU vcpu;
                hypervisor::VCPUExit* exit;
                if (!hypervisor::ok(hypervisor::vcpuCreate(vcpu, exit))) {
                    failed = true;
                    return;
                }
                bool ok = hypervisor::ok(hypervisor::vcpuSetReg(vcpu, hypervisor::Reg::pc, ramBase)) &&
                          hypervisor::ok(hypervisor::vcpuSetReg(vcpu, static_cast<hypervisor::Reg>(1), loopIterations)) &&
                          hypervisor::ok(hypervisor::vcpuRun(vcpu));
                if (!ok) failed = true;
                if (!hypervisor::ok(hypervisor::vcpuDestroy(vcpu))) failed = true;
            });
        }
        for (auto& thread : threads) thread.join();
        if (failed) state.SkipWithError("a vCPU call failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * loopIterations * 3 * vcpus));
}
BENCHMARK(GuestLoopOnFourVCPUs)->Unit(benchmark::kMillisecond)->UseRealTime();

void GuestLoopOnBareUnicorn(benchmark::State& state) {
    Bare bare("loop");
    for (auto _ : state) {
        uint64_t count = loopIterations;
        uc_reg_write(bare.uc, UC_ARM64_REG_X1, &count);
        uc_emu_start(bare.uc, ramBase, 0, 0, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * loopIterations * 3));
}
BENCHMARK(GuestLoopOnBareUnicorn)->Unit(benchmark::kMillisecond);

constexpr uint64_t deviceReads = 200'000;

// Every read of the device is a data-abort exit that the owner completes, as the engine does.
void DeviceExitsThroughLayer(benchmark::State& state) {
    Layer layer("devices");
    for (auto _ : state) {
        layer.set(31, ramBase);
        layer.set(1, device);
        layer.set(2, deviceReads);
        for (;;) {
            Layer::check(hypervisor::vcpuRun(layer.vcpu), "vcpuRun");
            uint64_t syndrome = layer.exit->exception.syndrome;
            if ((syndrome >> 26) != 0x24) break;
            layer.set((syndrome >> 16) & 31, 0x42);
            layer.set(31, layer.get(31) + 4);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * deviceReads));
}
BENCHMARK(DeviceExitsThroughLayer)->Unit(benchmark::kMillisecond);

uint64_t deviceRead(uc_engine*, uint64_t, unsigned, void*) { return 0x42; }
void deviceWrite(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

// The ceiling: unicorn alone completes each device read through a callback, without leaving
// its run (its failed-access path reports a stale PC, so it cannot be resumed by a caller).
void DeviceExitsOnBareUnicorn(benchmark::State& state) {
    Bare bare("devices");
    uc_mmio_map(bare.uc, device, 0x1000, deviceRead, nullptr, deviceWrite, nullptr);
    for (auto _ : state) {
        uint64_t address = device, count = deviceReads;
        uc_reg_write(bare.uc, UC_ARM64_REG_X1, &address);
        uc_reg_write(bare.uc, UC_ARM64_REG_X2, &count);
        uc_emu_start(bare.uc, ramBase, 0, 0, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * deviceReads));
}
BENCHMARK(DeviceExitsOnBareUnicorn)->Unit(benchmark::kMillisecond);

}  // namespace
