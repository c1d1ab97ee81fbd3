// Throughput of the QCOW2 engine: 4 KiB random reads and writes and 1 MiB sequential transfers,
// beside a raw file (the ceiling) and beside qemu-img bench on an image of the same size and
// cluster size running the same strided pattern (reported as our/their ratio).
#include "hypervisor/storage/QCOW2Disk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane::QCOW2Disk;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t diskSize = 1024 * MiB;
constexpr uint64_t workingSet = 256 * MiB;

struct Files {
    std::string folder, disk, raw, theirs;
    Files() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-storage-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        disk = folder + "/ours.qcow2";
        raw = folder + "/raw.img";
        theirs = folder + "/theirs.qcow2";
        QCOW2Disk::create(disk, diskSize);
        std::vector<uint8_t> chunk(MiB, 0x5A);
        {
            auto d = QCOW2Disk::open(disk);
            for (uint64_t p = 0; p < workingSet; p += MiB)
                if (!d->writeBuffer(chunk.data(), MiB, p)) std::abort();
            d->close();
        }
        int fd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, off_t(diskSize)) != 0) std::abort();
        for (uint64_t p = 0; p < workingSet; p += MiB)
            if (pwrite(fd, chunk.data(), MiB, off_t(p)) != ssize_t(MiB)) std::abort();
        ::close(fd);
        hasQemuImg = std::system("qemu-img --version > /dev/null 2>&1") == 0;
        if (hasQemuImg) {
            shell("qemu-img create -q -f qcow2 -o cluster_size=1M " + theirs + " 1G");
            shell("qemu-img bench -q -w -f qcow2 -t writeback -c 256 -s 1M -S 1M " + theirs);
        }
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static void shell(const std::string& command) {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    }
    bool hasQemuImg = false;
};

Files& files() {
    static Files shared;
    return shared;
}

std::vector<uint64_t> randomOffsets(size_t count) {
    std::mt19937_64 random(7);
    std::vector<uint64_t> offsets(count);
    for (auto& offset : offsets) offset = random() % (workingSet / 4096) * 4096;
    return offsets;
}

void engineRandom(benchmark::State& state, bool write) {
    auto disk = QCOW2Disk::open(files().disk);
    std::vector<uint8_t> buffer(4096, 0x33);
    const auto offsets = randomOffsets(1 << 16);
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t offset = offsets[i++ % offsets.size()];
        const bool ok = write ? disk->writeBuffer(buffer.data(), 4096, offset) : disk->readBuffer(buffer.data(), 4096, offset);
        if (!ok) state.SkipWithError("disk I/O failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
    disk->close();
}

void rawRandom(benchmark::State& state, bool write) {
    int fd = ::open(files().raw.c_str(), O_RDWR);
    std::vector<uint8_t> buffer(4096, 0x33);
    const auto offsets = randomOffsets(1 << 16);
    size_t i = 0;
    for (auto _ : state) {
        const off_t offset = off_t(offsets[i++ % offsets.size()]);
        const ssize_t n = write ? pwrite(fd, buffer.data(), 4096, offset) : pread(fd, buffer.data(), 4096, offset);
        if (n != 4096) state.SkipWithError("raw I/O failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
    ::close(fd);
}

void engineSequential(benchmark::State& state, bool write) {
    auto disk = QCOW2Disk::open(files().disk);
    std::vector<uint8_t> buffer(MiB, 0x44);
    uint64_t offset = 0;
    for (auto _ : state) {
        const bool ok = write ? disk->writeBuffer(buffer.data(), MiB, offset) : disk->readBuffer(buffer.data(), MiB, offset);
        if (!ok) state.SkipWithError("disk I/O failed");
        offset = (offset + MiB) % workingSet;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MiB));
    disk->close();
}

void rawSequential(benchmark::State& state, bool write) {
    int fd = ::open(files().raw.c_str(), O_RDWR);
    std::vector<uint8_t> buffer(MiB, 0x44);
    uint64_t offset = 0;
    for (auto _ : state) {
        const ssize_t n = write ? pwrite(fd, buffer.data(), MiB, off_t(offset)) : pread(fd, buffer.data(), MiB, off_t(offset));
        if (n != ssize_t(MiB)) state.SkipWithError("raw I/O failed");
        offset = (offset + MiB) % workingSet;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MiB));
    ::close(fd);
}

// The same strided pattern through our engine and through qemu-img bench: count requests of
// size bytes, each step bytes after the last, wrapping at the end of the disk.
void versusQemuImg(benchmark::State& state, bool write, uint64_t size, uint64_t step, uint64_t count) {
    if (!files().hasQemuImg) {
        state.SkipWithError("qemu-img is not installed");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto disk = QCOW2Disk::open(files().disk);
        std::vector<uint8_t> buffer(size, 0x66);
        uint64_t offset = 0;
        auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            const bool ok = write ? disk->writeBuffer(buffer.data(), size, offset) : disk->readBuffer(buffer.data(), size, offset);
            if (!ok) state.SkipWithError("disk I/O failed");
            offset = (offset + step) % diskSize;
        }
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        disk->close();

        // Their image is 1 GiB like ours, with the same first 256 MiB written; qemu-img bench
        // wraps its offset at the image's end, as the loop above does.
        const std::string command = "qemu-img bench -q -f qcow2 -t writeback -d 1 " + std::string(write ? "-w " : "") +
                                    "-c " + std::to_string(count) + " -s " + std::to_string(size) + " -S " +
                                    std::to_string(step) + " " + files().theirs + " > /dev/null";
        start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("qemu-img bench failed");
        theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ours_per_s"] = double(count) / ours;
    state.counters["qemu_img_per_s"] = double(count) / theirs;
    state.counters["ratio"] = theirs / ours;  // our rate over theirs
}

BENCHMARK_CAPTURE(engineRandom, write4K, true);
BENCHMARK_CAPTURE(engineRandom, read4K, false);
BENCHMARK_CAPTURE(rawRandom, write4K, true);
BENCHMARK_CAPTURE(rawRandom, read4K, false);
BENCHMARK_CAPTURE(engineSequential, write1M, true);
BENCHMARK_CAPTURE(engineSequential, read1M, false);
BENCHMARK_CAPTURE(rawSequential, write1M, true);
BENCHMARK_CAPTURE(rawSequential, read1M, false);
// A 4 KiB pattern that lands in a different cluster every time (1 MiB + 4 KiB apart); qemu-img
// bench has no random mode, so both sides run this stride. Its process start is included.
BENCHMARK_CAPTURE(versusQemuImg, write4K, true, 4096, MiB + 4096, 50000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read4K, false, 4096, MiB + 4096, 50000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, write1M, true, MiB, MiB, 2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read1M, false, MiB, MiB, 2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
