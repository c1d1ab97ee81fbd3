// Saving and loading a 2 GiB guest whose RAM is 25 % non-zero 16 KiB pages, against writing and
// reading the same 2 GiB with plain sequential I/O on the same disk. Each iteration times both and
// reports the ratio (image time ÷ plain time) as a counter. Reads start from the disk: the files'
// cached pages are dropped first. KORVANE_BENCH_FOLDER picks the disk (default /var/tmp).
#include "hypervisor/engine/RAMImage.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr uint64_t ramSize = 2ull << 30;
constexpr uint64_t page = 16 * 1024;

uint8_t* makeRAM() {
    void* p = mmap(nullptr, ramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    return static_cast<uint8_t*>(p);
}

uint8_t* guestRAM() {
    static uint8_t* ram = [] {
        uint8_t* bytes = makeRAM();
        std::mt19937_64 random(7);
        for (uint64_t offset = 0; offset < ramSize; offset += page) {
            if (random() % 4 != 0) continue;
            for (uint64_t i = 0; i < page; i += 8) *reinterpret_cast<uint64_t*>(bytes + offset + i) = random() | 1;
        }
        return bytes;
    }();
    return ram;
}

std::filesystem::path folder() {
    static std::filesystem::path path = [] {
        const char* base = std::getenv("KORVANE_BENCH_FOLDER");
        std::string pattern = std::string(base ? base : "/var/tmp") + "/korvane-ram-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        return std::filesystem::path(pattern);
    }();
    return path;
}

double seconds(auto&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void plainWrite(const uint8_t* bytes, const std::filesystem::path& path) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (uint64_t offset = 0; offset < ramSize;) {
        ssize_t n = write(file, bytes + offset, std::min<uint64_t>(ramSize - offset, 64ull << 20));
        if (n <= 0) throw std::runtime_error("write");
        offset += uint64_t(n);
    }
    fsync(file);
    close(file);
}

// Drops a file's pages from the page cache, so that a read comes from the disk.
void evict(const std::filesystem::path& path) {
    int file = open(path.c_str(), O_RDONLY);
    fdatasync(file);
    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    close(file);
}

void plainRead(uint8_t* bytes, const std::filesystem::path& path) {
    int file = open(path.c_str(), O_RDONLY);
    for (uint64_t offset = 0; offset < ramSize;) {
        ssize_t n = read(file, bytes + offset, std::min<uint64_t>(ramSize - offset, 64ull << 20));
        if (n <= 0) throw std::runtime_error("read");
        offset += uint64_t(n);
    }
    close(file);
}

void BM_SaveAgainstPlainWrite(benchmark::State& state) {
    uint8_t* ram = guestRAM();
    double image = 0, plain = 0;
    for (auto _ : state) {
        image += seconds([&] { korvane::saveRAM(ram, ramSize, folder() / "ram.bin", nullptr); });
        plain += seconds([&] { plainWrite(ram, folder() / "plain.bin"); });
    }
    state.counters["image_s"] = image / double(state.iterations());
    state.counters["plain_s"] = plain / double(state.iterations());
    state.counters["ratio"] = image / plain;
    std::filesystem::remove(folder() / "plain.bin");
}
BENCHMARK(BM_SaveAgainstPlainWrite)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoadAgainstPlainRead(benchmark::State& state) {
    uint8_t* ram = guestRAM();
    korvane::saveRAM(ram, ramSize, folder() / "ram.bin", nullptr);
    plainWrite(ram, folder() / "plain.bin");
    double image = 0, plain = 0;
    for (auto _ : state) {
        // A restore fills fresh, zero RAM; the plain read gets fresh memory too.
        evict(folder() / "ram.bin");
        evict(folder() / "plain.bin");
        uint8_t* target = makeRAM();
        image += seconds([&] { korvane::loadRAM(folder() / "ram.bin", target, ramSize, nullptr); });
        munmap(target, ramSize);
        target = makeRAM();
        plain += seconds([&] { plainRead(target, folder() / "plain.bin"); });
        munmap(target, ramSize);
    }
    state.counters["image_s"] = image / double(state.iterations());
    state.counters["plain_s"] = plain / double(state.iterations());
    state.counters["ratio"] = image / plain;
    std::filesystem::remove_all(folder());
}
BENCHMARK(BM_LoadAgainstPlainRead)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
