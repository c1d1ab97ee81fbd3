// Loading a library of 1,000 machine folders (config.json and two snapshots each) with the model,
// against reading and parsing the same files with no model work: the floor the model adds to.
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineSnapshots.h"
#include "foundation/AtomicFile.h"
#include "foundation/JSONFile.h"
#include "platform/defaults/Defaults.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr int machines = 1000;

class Library {
public:
    Library() {
        std::string pattern = (fs::temp_directory_path() / "brisel-library-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        root = pattern;
        defaults::setFolder(root / "defaults");
        brisel::NetworkChoice::saveDefault({brisel::NetworkMode::shared, std::nullopt});
        const std::string config = R"({
  "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "Machine", "baseBuild": "25A100", "cpuCount": 4,
  "memorySize": 8589934592, "macAddress": "5a:94:ef:e4:0c:ee", "guest": "windows",
  "account": {"name": "ann", "fullName": "Ann", "password": ""}, "isProvisioned": true,
  "createdAt": "2026-01-02T03:04:05.678Z",
  "session": {"cpuCount": 4, "memorySize": 8589934592, "speakersEnabled": true, "microphoneEnabled": false},
  "sharedFolders": [{"id": "0E3A5C44-1E0B-4C39-9AE5-8C1C5F0B6A77", "name": "Downloads", "path": "/home/ann/Downloads", "isReadOnly": false}],
  "forwardedPorts": [{"id": "0E3A5C44-1E0B-4C39-9AE5-8C1C5F0B6A78", "hostPort": 2222, "guestPort": 22}],
  "network": {"mode": "bridged", "bridgedInterface": "eth0"}, "display": {"width": 1440, "height": 900, "scale": 2}
})";
        for (int m = 0; m < machines; ++m) {
            fs::path folder = root / ("Machine " + std::to_string(m) + ".brisel");
            fs::create_directories(folder);
            brisel::writeFileAtomically(folder / "config.json", config);
            for (int s = 0; s < 2; ++s) {
                brisel::UUID id = brisel::UUID::random();
                fs::path snapshot = folder / "Snapshots" / id.string();
                fs::create_directories(snapshot);
                brisel::writeFileAtomically(snapshot / "config.json", config);
                brisel::writeFileAtomically(snapshot / "snapshot.json",
                                            R"({"id": ")" + id.string() + R"(", "name": "Snapshot )" + std::to_string(s + 1) +
                                                R"(", "createdAt": "2026-01-0)" + std::to_string(s + 1) +
                                                R"(T00:00:00.000Z", "hasSession": false, "takenBy": "outside"})");
            }
            folders.push_back(folder);
        }
    }
    ~Library() {
        defaults::setFolder({});
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path root;
    std::vector<fs::path> folders;
};

Library& library() {
    static Library instance;
    return instance;
}

void LoadWithModel(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        size_t snapshots = 0;
        for (const auto& folder : lib.folders) {
            brisel::MachineConfig config =
                brisel::MachineConfig::decode(brisel::readFileContents(folder / "config.json"));
            benchmark::DoNotOptimize(config);
            snapshots += brisel::MachineSnapshots::list(folder).size();
        }
        if (snapshots != 2 * machines) state.SkipWithError("snapshots missing");
    }
    state.SetItemsProcessed(state.iterations() * machines);
}
BENCHMARK(LoadWithModel)->Unit(benchmark::kMillisecond);

void ReadAndParseOnly(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        for (const auto& folder : lib.folders) {
            nlohmann::json config = nlohmann::json::parse(brisel::readFileContents(folder / "config.json"));
            benchmark::DoNotOptimize(config);
            for (const auto& entry : fs::directory_iterator(folder / "Snapshots")) {
                nlohmann::json info = nlohmann::json::parse(brisel::readFileContents(entry.path() / "snapshot.json"));
                benchmark::DoNotOptimize(info);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * machines);
}
BENCHMARK(ReadAndParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
