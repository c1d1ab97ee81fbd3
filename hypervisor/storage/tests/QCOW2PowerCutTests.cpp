// Power cuts under the disk engine: at a cut, any subset of what was written since the last sync
// may be lost. After each cut the disk must open, every block must read as a value written there
// or as zeros, and every write the guest was told is durable must read back intact.
#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2MemoryStorage.h"
#include "hypervisor/storage/tests/NVMeTestDriver.h"
#include "hypervisor/storage/tests/PowerCutStorage.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>

namespace korvane {
namespace {

using test::PowerCutStorage;

constexpr uint64_t blockSize = 4096;
constexpr uint64_t blockCount = 1024;  // a 4 MiB disk
constexpr uint16_t stamp = 0xC0DE;

uint64_t word(uint64_t block, uint64_t sequence) { return uint64_t(stamp) << 48 | block << 32 | (sequence & 0xFFFFFFFF); }

// The first seed comes from KORVANE_POWER_CUT_SEED when set, so a failure printed by one run can
// be replayed alone.
uint64_t firstSeed(uint64_t otherwise) {
    if (const char* text = std::getenv("KORVANE_POWER_CUT_SEED")) return std::strtoull(text, nullptr, 10);
    return otherwise;
}

int cutCount(int otherwise) {
    if (const char* text = std::getenv("KORVANE_POWER_CUTS")) return std::max(1, std::atoi(text));
    return otherwise;
}

// What each block may hold after a cut: the value it had at its last durable point, or any value
// written to it (zeros for a discard) since.
struct Expectations {
    std::vector<uint64_t> durable = std::vector<uint64_t>(blockCount, 0);
    std::vector<std::set<uint64_t>> since = std::vector<std::set<uint64_t>>(blockCount);
    std::vector<uint64_t> latest = std::vector<uint64_t>(blockCount, 0);

    void wrote(uint64_t block, uint64_t value) {
        since[block].insert(value);
        latest[block] = value;
    }
    void madeDurable(uint64_t block) {
        durable[block] = latest[block];
        since[block].clear();
    }
    void allDurable() {
        for (uint64_t b = 0; b < blockCount; ++b) madeDurable(b);
    }
};

// Runs delayed commits when the workload says so, as the timer would fire them.
struct ManualScheduler {
    std::vector<std::function<void()>> tasks;
    QCOW2Disk::Scheduler scheduler() {
        return [this](std::chrono::milliseconds, std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    void runAll() {
        auto due = std::move(tasks);
        tasks.clear();
        for (auto& task : due) task();
    }
};

::testing::AssertionResult matches(QCOW2Disk& disk, const Expectations& expected) {
    std::vector<uint64_t> words(blockCount * blockSize / 8);
    if (!disk.readBuffer(words.data(), words.size() * 8, 0)) return ::testing::AssertionFailure() << "the read failed";
    for (uint64_t b = 0; b < blockCount; ++b) {
        const uint64_t* block = &words[b * blockSize / 8];
        for (uint64_t i = 1; i < blockSize / 8; ++i)
            if (block[i] != block[0])
                return ::testing::AssertionFailure() << "block " << b << " is torn at word " << i;
        const uint64_t value = block[0];
        if (value == expected.durable[b] || expected.since[b].count(value)) continue;
        std::ostringstream text;
        text << "block " << b << " holds " << std::hex << value << "; durable " << expected.durable[b] << ", since:";
        for (uint64_t candidate : expected.since[b]) text << " " << candidate;
        return ::testing::AssertionFailure() << text.str();
    }
    return ::testing::AssertionSuccess();
}

enum class Cache { on, off };

// A guest-like workload: writes of 1 to 8 blocks (some with FUA), discards, flushes, and the
// engine's delayed table commits, cut after a random number of steps.
struct Round {
    uint64_t seed;
    Cache cache;
    bool compactBeforeCut;
};

void runWorkload(QCOW2Disk& disk, ManualScheduler& timer, Expectations& expected, std::mt19937_64& random,
                 const Round& round, int steps) {
    std::vector<uint64_t> buffer(blockSize / 8 * 8);
    for (int step = 1; step <= steps; ++step) {
        const uint64_t choice = random() % 100;
        const uint64_t first = random() % blockCount;
        const uint64_t count = std::min<uint64_t>(1 + random() % 8, blockCount - first);
        if (choice < 60) {
            const bool fua = round.cache == Cache::off || random() % 8 == 0;
            for (uint64_t b = 0; b < count; ++b) {
                const uint64_t value = word(first + b, uint64_t(step));
                std::fill_n(buffer.begin() + ptrdiff_t(b * blockSize / 8), blockSize / 8, value);
                expected.wrote(first + b, value);
            }
            ASSERT_TRUE(disk.writeBuffer(buffer.data(), count * blockSize, first * blockSize));
            // A write the guest wants durable completes after the commit and its sync, as the
            // NVMe controller does it.
            if (fua) {
                ASSERT_TRUE(disk.commit(QCOW2Disk::CommitSync::barrier));
                for (uint64_t b = 0; b < count; ++b) expected.madeDurable(first + b);
            }
        } else if (choice < 75) {
            disk.discard(first * blockSize, count * blockSize);
            for (uint64_t b = 0; b < count; ++b) expected.wrote(first + b, 0);
            if (round.cache == Cache::off) {
                ASSERT_TRUE(disk.commit(QCOW2Disk::CommitSync::barrier));
                for (uint64_t b = 0; b < count; ++b) expected.madeDurable(first + b);
            }
        } else if (choice < 85) {
            timer.runAll();
        } else if (choice < 92) {
            ASSERT_TRUE(disk.commit(random() % 2 ? QCOW2Disk::CommitSync::barrier : QCOW2Disk::CommitSync::none));
        } else {
            ASSERT_TRUE(disk.flush());
            expected.allDurable();
        }
    }
}

void cutAndCheck(const Round& round) {
    std::mt19937_64 random(round.seed);
    auto storage = std::make_unique<PowerCutStorage>();
    QCOW2Disk::format(*storage, blockCount * blockSize, 12 + random() % 5);  // 4 KiB to 64 KiB clusters
    PowerCutStorage* cutStorage = storage.get();
    ManualScheduler timer;
    Expectations expected;
    auto disk = QCOW2Disk::init(std::move(storage), timer.scheduler());

    runWorkload(*disk, timer, expected, random, round, 1 + int(random() % 400));
    if (::testing::Test::HasFatalFailure()) return;
    if (round.compactBeforeCut) {
        ASSERT_TRUE(disk->flush());
        expected.allDurable();
        // Free some clusters so that compaction has something to move, then stop it part way.
        for (int i = 0; i < 40; ++i) {
            const uint64_t first = random() % blockCount;
            disk->discard(first * blockSize, blockSize);
            expected.wrote(first, 0);
        }
        ASSERT_TRUE(disk->flush());
        expected.allDurable();
        int batches = 1 + int(random() % 4);
        disk->compact([&] { return --batches <= 0; });
    }

    const double keep = std::uniform_real_distribution<double>(0, 1)(random);
    const std::vector<uint8_t> left = cutStorage->cut(random, keep);
    // The machine is gone: nothing the abandoned disk does from here reaches the cut bytes.
    cutStorage->close();
    disk.reset();

    std::shared_ptr<QCOW2Disk> reopened;
    try {
        reopened = QCOW2Disk::init(std::make_unique<QCOW2MemoryStorage>(left));
    } catch (const std::exception& error) {
        FAIL() << "the disk did not open after the cut: " << error.what();
    }
    ASSERT_TRUE(matches(*reopened, expected));
    reopened->close();
}

std::string describe(const Round& round) {
    std::ostringstream text;
    text << "seed " << round.seed << " (replay with KORVANE_POWER_CUT_SEED=" << round.seed
         << " KORVANE_POWER_CUTS=1), write cache " << (round.cache == Cache::on ? "on" : "off")
         << (round.compactBeforeCut ? ", compaction cut short" : "");
    return text.str();
}

TEST(QCOW2PowerCut, EveryCutLeavesADiskThatOpensAndKeepsWhatWasMadeDurable) {
    const uint64_t base = firstSeed(20261218);
    const int cuts = cutCount(1000);
    for (int i = 0; i < cuts; ++i) {
        const Round round{base + uint64_t(i), i % 3 == 2 ? Cache::off : Cache::on, false};
        SCOPED_TRACE(describe(round));
        cutAndCheck(round);
        if (HasFailure()) return;
    }
}

TEST(QCOW2PowerCut, ACompactionCutShortLosesNothingThatWasSynced) {
    const uint64_t base = firstSeed(7000);
    const int cuts = cutCount(200);
    for (int i = 0; i < cuts; ++i) {
        const Round round{base + uint64_t(i), Cache::on, true};
        SCOPED_TRACE(describe(round));
        cutAndCheck(round);
        if (HasFailure()) return;
    }
}

// The file left by a cut, once repaired by an open and closed cleanly, passes the reference checker.
TEST(QCOW2PowerCut, ARepairedDiskPassesQemuImgCheck) {
    REQUIRE_QEMU_IMG();
    test::ScratchFolder folder;
    for (uint64_t seed = 500; seed < 520; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        auto storage = std::make_unique<PowerCutStorage>();
        QCOW2Disk::format(*storage, blockCount * blockSize, 16);
        PowerCutStorage* cutStorage = storage.get();
        ManualScheduler timer;
        Expectations expected;
        auto disk = QCOW2Disk::init(std::move(storage), timer.scheduler());
        runWorkload(*disk, timer, expected, random, {seed, Cache::on, false}, 300);
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<uint8_t> left = cutStorage->cut(random, 0.5);
        cutStorage->close();
        disk.reset();

        const std::string path = folder.path("cut-" + std::to_string(seed) + ".qcow2");
        test::writeFile(path, 0, left);
        auto reopened = QCOW2Disk::open(path);
        ASSERT_TRUE(matches(*reopened, expected));
        reopened->close();
        const auto check = test::run("qemu-img check " + path);
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// The same through the NVMe controller as a guest drives it: plain and FUA writes, write zeroes,
// flushes, with the volatile write cache switched on and off between rounds.
TEST(QCOW2PowerCut, WritesTheControllerCompletedAsDurableSurviveACut) {
    const uint64_t base = firstSeed(9100);
    const int cuts = std::max(1, cutCount(1000) / 10);
    for (int i = 0; i < cuts; ++i) {
        const uint64_t seed = base + uint64_t(i);
        const bool cacheOn = i % 2 == 0;
        SCOPED_TRACE(describe({seed, cacheOn ? Cache::on : Cache::off, false}) + ", through NVMe");
        std::mt19937_64 random(seed);
        auto storage = std::make_unique<PowerCutStorage>();
        QCOW2Disk::format(*storage, blockCount * blockSize, 12 + random() % 5);
        PowerCutStorage* cutStorage = storage.get();
        ManualScheduler timer;
        Expectations expected;
        {
            test::NVMeTestDriver driver(QCOW2Disk::init(std::move(storage), timer.scheduler()));
            driver.enable();
            driver.createIOQueues(1, 16, false);
            ASSERT_EQ(driver.run(0, {0x09, 0, 0, 0, 0, 0x06, cacheOn ? 1u : 0u}).status, 0);
            const int steps = 1 + int(random() % 200);
            for (int step = 1; step <= steps; ++step) {
                const uint64_t choice = random() % 100;
                const uint64_t first = random() % (blockCount - 1);
                const uint64_t count = 1 + random() % 2;
                const uint32_t lba = uint32_t(first * (blockSize / 512)), sectors = uint32_t(count * blockSize / 512);
                const bool fua = random() % 6 == 0;
                const uint32_t flags = fua ? 1u << 30 : 0;
                if (choice < 60) {
                    for (uint64_t b = 0; b < count; ++b) {
                        const uint64_t value = word(first + b, uint64_t(step));
                        for (uint64_t w = 0; w < blockSize / 8; ++w)
                            std::memcpy(driver.ram.at(test::NVMeTestDriver::scratch + b * blockSize + w * 8), &value, 8);
                        expected.wrote(first + b, value);
                    }
                    const uint64_t buffer = test::NVMeTestDriver::scratch;
                    ASSERT_EQ(driver.run(1, {0x01, 0, 1, buffer, count > 1 ? buffer + blockSize : 0, lba, 0,
                                             (sectors - 1) | flags}).status, 0);
                } else if (choice < 75) {
                    for (uint64_t b = 0; b < count; ++b) expected.wrote(first + b, 0);
                    ASSERT_EQ(driver.run(1, {0x08, 0, 1, 0, 0, lba, 0, (sectors - 1) | flags}).status, 0);
                } else if (choice < 90) {
                    timer.runAll();
                    continue;
                } else {
                    ASSERT_EQ(driver.run(1, {0x00, 0, 1}).status, 0);
                    expected.allDurable();
                    continue;
                }
                if (fua || !cacheOn)
                    for (uint64_t b = 0; b < count; ++b) expected.madeDurable(first + b);
            }
            const std::vector<uint8_t> left = cutStorage->cut(random, std::uniform_real_distribution<double>(0, 1)(random));
            cutStorage->close();
            std::shared_ptr<QCOW2Disk> reopened;
            try {
                reopened = QCOW2Disk::init(std::make_unique<QCOW2MemoryStorage>(left));
            } catch (const std::exception& error) {
                FAIL() << "the disk did not open after the cut: " << error.what();
            }
            ASSERT_TRUE(matches(*reopened, expected));
            reopened->close();
        }
        if (HasFailure()) return;
    }
}

// The storage itself: what a cut may keep.
TEST(PowerCutStorage, ACutKeepsSyncedBytesAndDropsOnlyPendingPieces) {
    PowerCutStorage storage;
    std::vector<uint8_t> ones(8192, 1), twos(8192, 2);
    ASSERT_TRUE(storage.write(ones.data(), int64_t(ones.size()), 0));
    ASSERT_TRUE(storage.barrier());
    ASSERT_TRUE(storage.write(twos.data(), int64_t(twos.size()), 4096));
    ASSERT_TRUE(storage.truncate(4096 * 4));
    EXPECT_EQ(storage.size(), 4096u * 4);

    std::mt19937_64 random(1);
    const auto none = storage.cut(random, 0);
    EXPECT_EQ(none, ones);
    const auto all = storage.cut(random, 1);
    EXPECT_EQ(all, storage.current());
    EXPECT_EQ(storage.pendingPieces(), 3u);
    ASSERT_TRUE(storage.flush());
    EXPECT_EQ(storage.pendingPieces(), 0u);
    EXPECT_EQ(storage.cut(random, 0), storage.current());
}

TEST(PowerCutStorage, AHolePunchIsPendingUntilTheSync) {
    PowerCutStorage storage(std::vector<uint8_t>(3 * 4096, 7));
    ASSERT_TRUE(storage.discard(1000, 5000));
    std::mt19937_64 random(2);
    EXPECT_EQ(storage.cut(random, 0), std::vector<uint8_t>(3 * 4096, 7));
    auto punched = storage.cut(random, 1);
    ASSERT_EQ(punched.size(), 3u * 4096);
    EXPECT_EQ(punched[999], 7);
    EXPECT_EQ(punched[1000], 0);
    EXPECT_EQ(punched[5999], 0);
    EXPECT_EQ(punched[6000], 7);
}

}  // namespace
}  // namespace korvane
