// The installer disc made from an ESD against the same steps done by the command-line tools:
// wimlib-imagex apply and export, split, then sfdisk, mkfs.fat and mcopy.
// BRISEL_BENCH_BYTES sets the size of the Pro image's files (default 128 MiB).
#include "app/installs/WindowsMedia.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

uint64_t benchBytes() {
    const char* text = std::getenv("BRISEL_BENCH_BYTES");
    return text ? std::stoull(text) : 128ull << 20;
}

// Files that compress about as well as a system's: half of each block is random, half repeats.
void writeFiles(const fs::path& folder, uint64_t total) {
    fs::create_directories(folder / "Windows" / "System32");
    std::mt19937_64 random(42);
    std::vector<char> block(4 << 20);
    uint64_t written = 0;
    for (int index = 0; written < total; ++index) {
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t value = i < block.size() / 2 ? random() : 0x0101010101010101ull * (i % 251);
            std::memcpy(block.data() + i, &value, 8);
        }
        const uint64_t size = std::min<uint64_t>(block.size(), total - written);
        std::ofstream(folder / "Windows" / "System32" / ("file" + std::to_string(index) + ".dll"), std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(size));
        written += size;
    }
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Fixture {
    fs::path folder;
    fs::path esd;
    bool ready = false;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "brisel-installer-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        esd = folder / "x.esd";
        const std::string f = folder.string();
        try {
            fs::create_directories(folder / "d1" / "sources");
            std::ofstream(folder / "d1" / "setup.exe") << "setup";
            fs::create_directories(folder / "d2");
            std::ofstream(folder / "d2" / "pe.txt") << "pe";
            writeFiles(folder / "d3", 16 << 20);
            writeFiles(folder / "d4", benchBytes());
            shell("cd '" + f + "' && wimlib-imagex capture d1 x.wim Setup >/dev/null && "
                  "wimlib-imagex append d2 x.wim PE >/dev/null && wimlib-imagex append d3 x.wim Setup2 >/dev/null && "
                  "wimlib-imagex append d4 x.wim Pro >/dev/null && wimlib-imagex info x.wim 4 --image-property "
                  "WINDOWS/EDITIONID=Professional >/dev/null && wimlib-imagex export x.wim all x.esd --solid >/dev/null && "
                  "rm -rf x.wim d1 d2 d3 d4");
            ready = true;
        } catch (const std::exception&) {
        }
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_MakeInstaller(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) return state.SkipWithError("wimlib-imagex could not make the ESD");
    for (auto _ : state) {
        fs::remove_all(f.folder / "work");
        fs::create_directories(f.folder / "work");
        brisel::WindowsMedia::makeInstaller(f.esd, f.folder / "work", f.folder / "ours.cdr", false, {});
    }
    fs::remove(f.folder / "ours.cdr");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_WimlibImagexAndMtools(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) return state.SkipWithError("wimlib-imagex could not make the ESD");
    const std::string w = (f.folder / "tools").string();
    const std::string esd = f.esd.string();
    // The same steps and sizes as the installer: setup files, a two-image boot.wim booting its
    // second image (LZX), the Pro image as XPRESS split into parts, one FAT32 partition at 1 MiB.
    const std::string script =
        "set -e; rm -rf '" + w + "'; mkdir -p '" + w + "/media/sources'; cd '" + w + "'; "
        "wimlib-imagex apply '" + esd + "' 1 media >/dev/null; "
        "wimlib-imagex export '" + esd + "' 2 media/sources/boot.wim --compress=LZX >/dev/null; "
        "wimlib-imagex export '" + esd + "' 3 media/sources/boot.wim --boot >/dev/null; "
        "wimlib-imagex export '" + esd + "' 4 install.wim --compress=XPRESS >/dev/null; "
        "wimlib-imagex split install.wim media/sources/install.swm 3800 >/dev/null; rm install.wim; "
        "mb=$(du -sm --apparent-size media | cut -f1); size=$((mb + mb / 10 + 64)); [ $size -ge 300 ] || size=300; "
        "truncate -s ${size}M tools.cdr; "
        "printf 'label: dos\nstart=2048, type=c, bootable\n' | sfdisk --quiet tools.cdr; "
        "mkfs.fat -F 32 -S 512 -s 8 --offset 2048 -n WIN11 tools.cdr $(( (size - 1) * 1024 )) >/dev/null; "
        "mcopy -i tools.cdr@@1M -s -p -Q -D o media/* ::/";
    for (auto _ : state) shell(script);
    fs::remove_all(w);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

BENCHMARK(BM_MakeInstaller)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WimlibImagexAndMtools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
