#include "hypervisor/engine/RAMImage.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/SaveProgress.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace korvane {
namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// Zero-filled memory that costs nothing until touched, like a machine's RAM.
class Memory {
public:
    explicit Memory(uint64_t size) : m_size(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        m_bytes = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Memory() {
        if (m_bytes) munmap(m_bytes, m_size);
    }
    uint8_t* data() const { return m_bytes; }
    uint64_t size() const { return m_size; }

private:
    uint8_t* m_bytes;
    uint64_t m_size;
};

// The data regions of a file, as (offset, length) pairs.
std::vector<std::pair<uint64_t, uint64_t>> dataRegions(const std::filesystem::path& path) {
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    int file = open(path.c_str(), O_RDONLY);
    off_t size = lseek(file, 0, SEEK_END), position = 0;
    while (position < size) {
        off_t data = lseek(file, position, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(file, data, SEEK_HOLE);
        regions.emplace_back(uint64_t(data), uint64_t(hole - data));
        position = hole;
    }
    close(file);
    return regions;
}

std::vector<SaveProgress::Stage> stageList(const SaveProgress& progress) {
    std::vector<SaveProgress::Stage> list;
    for (const auto& [stage, uptime] : progress.stages()) list.push_back(stage);
    return list;
}

TEST(RAMImage, ZeroBlocksBecomeHolesAndRunsRoundTrip) {
    testing::TemporaryFolder folder;
    Memory ram(256 * MiB);
    // Patterns: one byte at the end of a block, two blocks split by a zero block, a 100 MiB
    // stretch longer than one 64 MiB write, and the very last byte.
    ram.data()[16 * KiB - 1] = 0x11;
    std::memset(ram.data() + 1 * MiB, 0x22, 16 * KiB);
    std::memset(ram.data() + 1 * MiB + 32 * KiB, 0x33, 16 * KiB);
    for (uint64_t i = 0; i < 100 * MiB; i += 4096) ram.data()[100 * MiB + i] = uint8_t(i >> 12) | 1;
    ram.data()[ram.size() - 1] = 0x44;

    SaveProgress saved;
    saveRAM(ram.data(), ram.size(), folder / "ram.bin", &saved);

    struct stat info {};
    ASSERT_EQ(stat((folder / "ram.bin").c_str(), &info), 0);
    EXPECT_EQ(uint64_t(info.st_size), ram.size());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_LT(uint64_t(info.st_blocks) * 512, 110 * MiB) << "the file is not sparse";
    auto regions = dataRegions(folder / "ram.bin");
    ASSERT_GE(regions.size(), 4u);
    EXPECT_EQ(regions[0].first, 0u);
    EXPECT_EQ(saved.ram(), std::make_pair(int64_t(ram.size()), int64_t(ram.size())));
    auto stages = stageList(saved);
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0], SaveProgress::Stage::ram);
    EXPECT_EQ(stages[1], SaveProgress::Stage::syncing);

    Memory loaded(ram.size());
    SaveProgress progress;
    loadRAM(folder / "ram.bin", loaded.data(), loaded.size(), &progress);
    EXPECT_EQ(std::memcmp(ram.data(), loaded.data(), ram.size()), 0);
    auto [done, total] = progress.ram();
    EXPECT_EQ(done, total);
    EXPECT_GE(total, int64_t(100 * MiB));
    EXPECT_LT(total, int64_t(110 * MiB)) << "holes were read";
}

TEST(RAMImage, AllZeroRAMHasNoDataAndLoadsNothing) {
    testing::TemporaryFolder folder;
    Memory ram(8 * MiB);
    saveRAM(ram.data(), ram.size(), folder / "ram.bin", nullptr);
    EXPECT_EQ(std::filesystem::file_size(folder / "ram.bin"), ram.size());
    EXPECT_TRUE(dataRegions(folder / "ram.bin").empty());
    SaveProgress progress;
    Memory loaded(ram.size());
    loadRAM(folder / "ram.bin", loaded.data(), loaded.size(), &progress);
    EXPECT_EQ(progress.ram(), std::make_pair(int64_t(0), int64_t(0)));
}

TEST(RAMImage, FilesShorterOrLongerThanRAM) {
    testing::TemporaryFolder folder;
    std::vector<uint8_t> content(3 * MiB);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + 1);
    std::ofstream(folder / "ram.bin", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));

    Memory larger(4 * MiB);
    loadRAM(folder / "ram.bin", larger.data(), larger.size(), nullptr);
    EXPECT_EQ(std::memcmp(larger.data(), content.data(), content.size()), 0);
    for (uint64_t i = content.size(); i < larger.size(); i += 4096) ASSERT_EQ(larger.data()[i], 0) << i;

    // A smaller RAM reads only its own length, guarded by an unmapped page after it.
    uint8_t* area = static_cast<uint8_t*>(mmap(nullptr, 2 * MiB + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + 2 * MiB, 4096, PROT_NONE), 0);
    SaveProgress progress;
    loadRAM(folder / "ram.bin", area, 2 * MiB, &progress);
    EXPECT_EQ(std::memcmp(area, content.data(), 2 * MiB), 0);
    EXPECT_EQ(progress.ram().second, int64_t(2 * MiB));
    munmap(area, 2 * MiB + 4096);
}

TEST(RAMImage, FailuresNameTheOperation) {
    testing::TemporaryFolder folder;
    Memory ram(1 * MiB);
    try {
        loadRAM(folder / "missing.bin", ram.data(), ram.size(), nullptr);
        FAIL() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::system);
        EXPECT_EQ(std::string(error.what()), "open " + (folder / "missing.bin").string() + " failed: No such file or directory");
    }
    try {
        saveRAM(ram.data(), ram.size(), folder / "no" / "ram.bin", nullptr);
        FAIL() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.operation(), "open " + (folder / "no" / "ram.bin").string());
    }
}

TEST(SaveProgress, StagesKeepTheirOrderAndNames) {
    SaveProgress progress;
    EXPECT_TRUE(progress.stages().empty());
    EXPECT_EQ(progress.ram(), std::make_pair(int64_t(0), int64_t(0)));
    progress.addStage(SaveProgress::Stage::pausing);
    progress.startRAM(42);
    auto stages = progress.stages();
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stageName(stages[1].first), "ram");
    EXPECT_LE(stages[0].second, stages[1].second);
    EXPECT_EQ(progress.ram().second, 42);
}

}  // namespace
}  // namespace korvane
