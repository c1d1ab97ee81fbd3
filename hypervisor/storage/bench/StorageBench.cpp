// Throughput of the QCOW2 engine: 4 KiB random reads and writes and 1 MiB sequential transfers,
// beside a raw file (the ceiling), and beside qemu-img bench on the same image running the same
// strided pattern, at depth 1 and at depth 32 (reported as our/their ratio).
#include "hypervisor/storage/QCOW2Disk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Page-aligned, as a guest's buffers are.
struct AlignedBuffer {
    AlignedBuffer(size_t size, uint8_t fill) : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {
        std::memset(bytes, fill, size);
    }
    ~AlignedBuffer() { std::free(bytes); }
    uint8_t* data() { return bytes; }
    uint8_t* bytes;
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
    AlignedBuffer buffer(4096, 0x33);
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
    AlignedBuffer buffer(4096, 0x33);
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
    AlignedBuffer buffer(MiB, 0x44);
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
    AlignedBuffer buffer(MiB, 0x44);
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
// size bytes, each step bytes after the last, wrapping at the end of the disk. Both sides are
// whole processes (start, open, the pattern, the final flush, close), each run starts from a fresh
// copy of the same image, and each side runs several times: the medians are compared. A raw file
// under qemu-img bench is the ceiling. At depth 1 our side is the engine called directly; at a
// greater depth it is the NVMe controller's queues, kept that full, as a guest would keep them.
struct Comparison {
    double ours, theirs, ceiling;
};

std::string folderFile(const std::string& name) { return files().folder + "/" + name; }

// The images each side starts from, 1 GiB with 1 MiB clusters and their first 256 MiB written:
// ours made by our engine (it opens only disks laid out as it lays them out), theirs by
// qemu-img, and the raw file with the same content.
struct Templates {
    std::string ours = folderFile("template-ours.qcow2"), theirs = folderFile("template-theirs.qcow2"),
                raw = folderFile("template.raw");
    Templates() {
        QCOW2Disk::create(ours, diskSize, 20);
        AlignedBuffer chunk(MiB, 0x5A);
        auto disk = QCOW2Disk::open(ours);
        for (uint64_t p = 0; p < workingSet; p += MiB)
            if (!disk->writeBuffer(chunk.data(), MiB, p)) std::abort();
        disk->close();
        Files::shell("qemu-img create -q -f qcow2 -o cluster_size=1M " + theirs + " 1G");
        Files::shell("qemu-img bench -q -w -f qcow2 -t writeback -c 256 -s 1M -S 1M " + theirs + " > /dev/null");
        Files::shell("qemu-img convert -f qcow2 -O raw " + theirs + " " + raw);
    }
};

const Templates& templates() {
    static const Templates shared;
    return shared;
}

double timed(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Comparison compare(bool write, uint64_t size, uint64_t step, uint64_t count, uint32_t depth) {
    constexpr int runs = 5;
    const Templates& image = templates();
    const std::string fresh = folderFile("run.qcow2"), freshRaw = folderFile("run.raw");
    const std::string direction = write ? "write" : "read";
    const std::string pattern = "-c " + std::to_string(count) + " -s " + std::to_string(size) + " -S " + std::to_string(step);
    const std::string qemuImg = "qemu-img bench -q -t writeback -d " + std::to_string(depth) + (write ? " -w " : " ") + pattern;
    const std::string worker = std::string(KORVANE_STORAGE_WORKER) +
                               (depth == 1 ? " engine " + direction + " " : " nvme " + direction + " ") + std::to_string(size) +
                               " " + std::to_string(step) + " " + std::to_string(count) +
                               (depth == 1 ? "" : " " + std::to_string(depth));
    std::vector<double> ours, theirs, ceiling;
    for (int run = 0; run < runs; ++run) {
        Files::shell("cp --sparse=always " + image.ours + " " + fresh);
        ours.push_back(timed(worker + " " + fresh));
        Files::shell("cp --sparse=always " + image.theirs + " " + fresh);
        theirs.push_back(timed(qemuImg + " -f qcow2 " + fresh + " > /dev/null"));
        Files::shell("cp --sparse=always " + image.raw + " " + freshRaw);
        ceiling.push_back(timed(qemuImg + " -f raw " + freshRaw + " > /dev/null"));
    }
    return {median(ours), median(theirs), median(ceiling)};
}

void versusQemuImg(benchmark::State& state, bool write, uint64_t size, uint64_t step, uint64_t count, uint32_t depth) {
    if (!files().hasQemuImg) {
        state.SkipWithError("qemu-img is not installed");
        return;
    }
    Comparison c{};
    for (auto _ : state) c = compare(write, size, step, count, depth);
    if (c.ours <= 0 || c.theirs <= 0 || c.ceiling <= 0) {
        state.SkipWithError("a run failed");
        return;
    }
    state.counters["ours_per_s"] = double(count) / c.ours;
    state.counters["qemu_img_per_s"] = double(count) / c.theirs;
    state.counters["raw_per_s"] = double(count) / c.ceiling;
    state.counters["ratio"] = c.theirs / c.ours;            // our rate over theirs
    state.counters["of_ceiling"] = c.ceiling / c.ours;      // our rate over the raw file's
}

BENCHMARK_CAPTURE(engineRandom, write4K, true);
BENCHMARK_CAPTURE(engineRandom, read4K, false);
BENCHMARK_CAPTURE(rawRandom, write4K, true);
BENCHMARK_CAPTURE(rawRandom, read4K, false);
BENCHMARK_CAPTURE(engineSequential, write1M, true);
BENCHMARK_CAPTURE(engineSequential, read1M, false);
BENCHMARK_CAPTURE(rawSequential, write1M, true);
BENCHMARK_CAPTURE(rawSequential, read1M, false);
// A 4 KiB pattern that lands in a different cluster every time (1 MiB + 4 KiB apart), and 1 MiB
// sequential transfers; one request at a time, then 32 in flight through the NVMe queues.
BENCHMARK_CAPTURE(versusQemuImg, write4K, true, 4096, MiB + 4096, 50000, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read4K, false, 4096, MiB + 4096, 50000, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, write1M, true, MiB, MiB, 2000, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read1M, false, MiB, MiB, 2000, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, write4K_depth32, true, 4096, MiB + 4096, 50000, 32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read4K_depth32, false, 4096, MiB + 4096, 50000, 32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, write1M_depth32, true, MiB, MiB, 2000, 32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(versusQemuImg, read1M_depth32, false, MiB, MiB, 2000, 32)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
