// A Parallels disk written out raw and into QCOW2 against qemu-img convert -f parallels on the same
// layers. BRISEL_BENCH_DISK_BYTES and BRISEL_BENCH_DATA_BYTES set the virtual size and the data in
// it (defaults 8 GiB and 1 GiB), in one expanding image that both read.
#include "app/installs/ParallelsDisk.h"
#include "hypervisor/storage/QCOW2Disk.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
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

uint64_t diskBytes() { return setting("BRISEL_BENCH_DISK_BYTES", 8ull << 30); }
uint64_t dataBytes() { return setting("BRISEL_BENCH_DATA_BYTES", 1ull << 30); }

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeData(const fs::path& file, uint64_t bytes, uint64_t seed) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(512 << 10);
    const uint64_t blocks = bytes / (4 << 20);
    const uint64_t stride = blocks ? diskBytes() / blocks : diskBytes();
    for (uint64_t i = 0; i < blocks; ++i) {
        for (auto& word : block) word = random();
        out.seekp(static_cast<std::streamoff>(i * stride + seed * (1 << 20) % stride));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    fs::resize_file(file, diskBytes());
}

struct Fixture {
    fs::path folder;
    fs::path hdd;
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "brisel-parallels-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        hdd = folder / "harddisk.hdd";
        fs::create_directories(hdd);
        writeData(folder / "base.raw", dataBytes(), 1);
        shell("qemu-img convert -f raw -O parallels '" + (folder / "base.raw").string() + "' '" + (hdd / "base.hds").string() + "'");
        fs::remove(folder / "base.raw");
        std::ofstream(hdd / "DiskDescriptor.xml")
            << "<Parallels_disk_image><Disk_Parameters><Disk_size>" << diskBytes() / 512
            << "</Disk_size></Disk_Parameters><StorageData><Storage>"
               "<Image><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID><File>base.hds</File></Image>"
               "</Storage></StorageData></Parallels_disk_image>";
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_WriteRaw(benchmark::State& state) {
    Fixture& f = fixture();
    const brisel::ParallelsDisk disk = brisel::ParallelsDisk::read(f.hdd, "Bench");
    const fs::path out = f.folder / "out.raw";
    for (auto _ : state) {
        fs::remove(out);
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::ftruncate(fd, static_cast<off_t>(disk.size)) != 0) return state.SkipWithError("ftruncate");
        disk.writeRaw(fd, {}, {});
        ::fsync(fd);
        ::close(fd);
    }
    fs::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dataBytes()));
}

void BM_ConvertToQCOW2(benchmark::State& state) {
    Fixture& f = fixture();
    const brisel::ParallelsDisk disk = brisel::ParallelsDisk::read(f.hdd, "Bench");
    const fs::path out = f.folder / "out.qcow2";
    for (auto _ : state) {
        fs::remove(out);
        korvane::QCOW2Disk::create(out.string(), static_cast<uint64_t>(disk.size));
        auto target = korvane::QCOW2Disk::open(out.string());
        disk.convert(*target, {}, {});
        target->close();
    }
    fs::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dataBytes()));
}

void BM_QemuImgConvert(benchmark::State& state, const char* format) {
    Fixture& f = fixture();
    const fs::path out = f.folder / "qemu.out";
    for (auto _ : state) {
        fs::remove(out);
        shell("qemu-img convert -f parallels -O " + std::string(format) + " '" + (f.hdd / "base.hds").string() + "' '" +
              out.string() + "' && sync");
    }
    fs::remove(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dataBytes()));
}

BENCHMARK(BM_WriteRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ConvertToQCOW2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_QemuImgConvert, raw, "raw")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_QemuImgConvert, qcow2, "qcow2")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
