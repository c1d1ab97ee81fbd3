// The store's load against reading and decoding the same files alone, and applying reports against
// decoding them alone: what the library itself adds.
#include "app/library/Machine.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "shared/model/MachineReport.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/defaults/Defaults.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class NoPasswords final : public KeptPasswords::Store {
public:
    void write(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) override {}
    std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
};

// A library of `count` bundles in a folder of its own, made once per run.
const LibraryPaths& library(int count) {
    static std::map<int, LibraryPaths> made;
    if (auto it = made.find(count); it != made.end()) return it->second;
    fs::path root = fs::temp_directory_path() / ("brisel-library-bench-" + std::to_string(count));
    fs::remove_all(root);
    fs::create_directories(root / "defaults");
    defaults::setFolder(root / "defaults");
    KeptPasswords::setStore(std::make_shared<NoPasswords>());
    LibraryPaths paths{root / "root"};
    paths.createFolders();
    for (int i = 0; i < count; ++i) {
        MachineConfig config;
        config.id = UUID::random();
        config.name = "VM " + std::to_string(i);
        config.guest = GuestOS::linux;
        config.cpuCount = 2;
        config.memorySize = 4ull << 30;
        config.macAddress = "52:54:00:" + std::to_string(10 + i / 10000 % 90) + ":" + std::to_string(10 + i / 100 % 90) +
                            ":" + std::to_string(10 + i % 90);
        config.createdAt = Date(std::chrono::seconds(1700000000 + i));
        fs::path bundle = paths.virtualMachines() / (config.name + ".brisel");
        fs::create_directories(bundle);
        MachineConfigFile::write(bundle, config);
        BaseManifest base;
        base.guest = GuestOS::linux;
        base.build = "noble";
        base.version = "24.04";
        base.write(bundle);
    }
    MachineStore(paths).load();  // Library.json and the agent-control pass, as after a first start
    return made.emplace(count, paths).first->second;
}

void StoreLoad(benchmark::State& state) {
    const LibraryPaths& paths = library(int(state.range(0)));
    for (auto _ : state) {
        MachineStore store(paths);
        store.load();
        benchmark::DoNotOptimize(store.machines().size());
    }
}
BENCHMARK(StoreLoad)->Arg(1000)->Unit(benchmark::kMillisecond);

// The floor: the same config.json and base.json files read and decoded, nothing else.
void ReadAndDecodeOnly(benchmark::State& state) {
    const LibraryPaths& paths = library(int(state.range(0)));
    for (auto _ : state) {
        size_t decoded = 0;
        for (const auto& entry : fs::directory_iterator(paths.virtualMachines())) {
            if (entry.path().extension() != ".brisel") continue;
            MachineConfig config = MachineConfigFile::read(entry.path());
            BaseManifest base = BaseManifest::read(entry.path());
            decoded += config.name.size() + base.build.size();
        }
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(ReadAndDecodeOnly)->Arg(1000)->Unit(benchmark::kMillisecond);

std::vector<std::string> reports(const UUID& id, int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        MachineReport report;
        report.id = id;
        report.processID = ::getpid();
        report.status = i % 2 ? MachineStatus::running : MachineStatus::paused;
        report.diskUsage = i;
        report.internetAddress = "192.168.64." + std::to_string(i % 250);
        report.usbDevices = std::vector<std::string>{"Key"};
        texts.push_back(report.encode());
    }
    return texts;
}

void ApplyReports(benchmark::State& state) {
    const LibraryPaths& paths = library(1);
    MachineStore store(paths);
    store.load();
    auto machine = store.machines().front();
    // This process stands in for the machine's: held, so reports find it alive.
    machine->process = MachineProcess::open(::getpid());
    auto texts = reports(machine->id(), int(state.range(0)));
    for (auto _ : state) {
        for (const auto& text : texts) store.deliverReport(std::string_view(text));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(ApplyReports)->Arg(10000)->Unit(benchmark::kMillisecond);

void DecodeReportsOnly(benchmark::State& state) {
    auto texts = reports(UUID::random(), int(state.range(0)));
    for (auto _ : state) {
        for (const auto& text : texts) benchmark::DoNotOptimize(MachineReport::decode(text));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(DecodeReportsOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brisel

BENCHMARK_MAIN();
