// Compressing and opening a machine's sparse disk for transfer, against Debian's lzfse tool on the
// same bytes (compress and decompress) and cp --sparse=always (the ceiling: no compression at all).
// BRISEL_BENCH_DISK_BYTES sets the disk's size and BRISEL_BENCH_DATA_BYTES how much of it holds data
// (defaults 4 GiB and 512 MiB; the reported runs use 20 GiB holding 2 GiB).
#include "app/installs/MachineTransfer.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

uint64_t setting(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::stoull(text) : fallback;
}

uint64_t diskBytes() { return setting("BRISEL_BENCH_DISK_BYTES", 4ull << 30); }
uint64_t dataBytes() { return setting("BRISEL_BENCH_DATA_BYTES", 512ull << 20); }

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Fixture {
    fs::path folder;
    fs::path bundle;
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "brisel-transfer-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        bundle = folder / "Work.brisel";
        fs::create_directories(bundle);
        // Data like a system's: blocks of 4 MiB, half random and half repeating, spread over the disk.
        std::ofstream disk(bundle / "disk.qcow2", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(512 << 10);
        const uint64_t blocks = dataBytes() / (4 << 20);
        const uint64_t stride = blocks ? diskBytes() / blocks : diskBytes();
        for (uint64_t i = 0; i < blocks; ++i) {
            for (size_t j = 0; j < block.size(); ++j) block[j] = j < block.size() / 2 ? random() : j % 97;
            disk.seekp(static_cast<std::streamoff>(i * stride));
            disk.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        disk.close();
        fs::resize_file(bundle / "disk.qcow2", diskBytes());
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

const std::string lzfse = std::string(BRISEL_LZFSE_PREFIX) + "/bin/lzfse";
const std::string lzfseEnvironment = "LD_LIBRARY_PATH='" + std::string(BRISEL_LZFSE_PREFIX) + "/lib/x86_64-linux-gnu' ";

void BM_CompressAndOpen(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path archive = f.folder / "Work.briselvm";
    for (auto _ : state) {
        fs::remove(archive);
        fs::remove_all(f.folder / "opened");
        brisel::MachineTransfer::compressFiles(f.bundle, {"disk.qcow2"}, "{}", archive, {}, {});
        brisel::MachineTransfer::extractArchive(archive, f.folder / "opened", {"disk.qcow2", "config.json"}, {}, {});
    }
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive) >> 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diskBytes()));
}

void BM_LzfseToolEncodeAndDecode(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string disk = (f.bundle / "disk.qcow2").string(), packed = (f.folder / "disk.lzfse").string(),
                      unpacked = (f.folder / "disk.out").string();
    for (auto _ : state) {
        shell(lzfseEnvironment + "'" + lzfse + "' -encode -i '" + disk + "' -o '" + packed + "'");
        shell(lzfseEnvironment + "'" + lzfse + "' -decode -i '" + packed + "' -o '" + unpacked + "'");
    }
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(packed) >> 20);
    fs::remove(packed);
    fs::remove(unpacked);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diskBytes()));
}

void BM_SparseCopyCeiling(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string disk = (f.bundle / "disk.qcow2").string(), copy = (f.folder / "copy.qcow2").string();
    for (auto _ : state) shell("cp --sparse=always '" + disk + "' '" + copy + "'");
    fs::remove(copy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * diskBytes()));
}

BENCHMARK(BM_CompressAndOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LzfseToolEncodeAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SparseCopyCeiling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
