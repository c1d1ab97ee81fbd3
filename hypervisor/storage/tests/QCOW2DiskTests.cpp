#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2File.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <random>
#include <thread>

namespace korvane {
namespace {

using test::ScratchFolder;
constexpr uint64_t MiB = 1 << 20;

// Collects delayed tasks instead of running them, so tests decide when "a second later" is.
struct ManualScheduler {
    std::vector<std::function<void()>> tasks;
    QCOW2Disk::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> task) {
            EXPECT_EQ(delay.count(), 1000);
            tasks.push_back(std::move(task));
        };
    }
    void runAll() {
        auto due = std::move(tasks);
        tasks.clear();
        for (auto& task : due) task();
    }
};

std::shared_ptr<QCOW2Disk> openWith(const std::string& path, ManualScheduler& scheduler) {
    return QCOW2Disk::init(std::make_unique<QCOW2File>(path, QCOW2File::Creation::openExisting), scheduler.scheduler());
}

std::vector<uint8_t> filled(size_t length, uint8_t value) { return std::vector<uint8_t>(length, value); }

std::vector<uint8_t> readDisk(QCOW2Disk& disk, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length, 0xEE);
    EXPECT_TRUE(disk.readBuffer(bytes.data(), length, offset));
    return bytes;
}

std::string formatMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const QCOW2Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(QCOW2DiskCreate, TheStandardDiskHasItsExactLayoutAndPassesTheChecker) {
    REQUIRE_QEMU_IMG();
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 1'000'000'000'000ull, 20);
    EXPECT_EQ(test::fileSize(path), 3'145'736u);
    const auto header = test::readFile(path, 0, 112);
    EXPECT_EQ(test::getBE(header, 0, 4), 0x514649FBu);
    EXPECT_EQ(test::getBE(header, 4, 4), 3u);
    EXPECT_EQ(test::getBE(header, 24, 8), 1'000'000'000'000ull);
    EXPECT_EQ(test::getBE(header, 36, 4), 8u);
    EXPECT_EQ(test::getBE(header, 40, 8), 1 * MiB);
    EXPECT_EQ(test::getBE(header, 48, 8), 2 * MiB);
    EXPECT_EQ(test::getBE(header, 56, 4), 1u);
    EXPECT_EQ(test::getBE(header, 80, 8), 1u);
    EXPECT_EQ(test::getBE(header, 96, 4), 4u);
    EXPECT_EQ(test::getBE(header, 100, 4), 104u);
    EXPECT_EQ(test::getBE(test::readFile(path, 2 * MiB, 8), 0, 8), 3 * MiB);
    EXPECT_EQ(test::readFile(path, 3 * MiB, 8), (std::vector<uint8_t>{0, 1, 0, 1, 0, 1, 0, 1}));

    const auto check = test::run("qemu-img check " + path);
    EXPECT_EQ(check.status, 0) << check.output;
    const auto info = test::run("qemu-img info --output=json " + path);
    EXPECT_NE(info.output.find("\"virtual-size\": 1000000000000"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("\"cluster-size\": 1048576"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("\"compat\": \"1.1\""), std::string::npos) << info.output;
}

TEST(QCOW2DiskCreate, LargeL1TablesPushTheRefcountTableBack) {
    REQUIRE_QEMU_IMG();
    const struct {
        uint64_t size, bits, refcountTable;
    } cases[] = {
        {8 * MiB, 9, 5 * 512},               // L1 of 256 entries: 4 clusters
        {64 * MiB, 12, 2 * 4096},            // one L1 cluster
        {2ull << 30, 9, (1024 + 1) * 512},   // 4M virtual clusters: an L1 of 1024 clusters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ScratchFolder folder;
        const std::string path = folder.path("disk.qcow2");
        QCOW2Disk::create(path, c.size, c.bits);
        const auto header = test::readFile(path, 0, 112);
        const uint64_t cluster = 1ull << c.bits;
        const uint64_t l1Size = test::getBE(header, 36, 4);
        const uint64_t l1Clusters = std::max<uint64_t>(1, (l1Size * 8 + cluster - 1) / cluster);
        EXPECT_EQ(test::getBE(header, 48, 8), (l1Clusters + 1) * cluster);
        EXPECT_EQ(test::getBE(header, 48, 8), c.refcountTable);
        const auto check = test::run("qemu-img check " + path);
        EXPECT_EQ(check.status, 0) << check.output;
        auto disk = QCOW2Disk::open(path);  // our own shape opens
        EXPECT_EQ(disk->size, c.size);
    }
}

TEST(QCOW2DiskCreate, RefusesBadSizesAndExistingFiles) {
    ScratchFolder folder;
    const struct {
        uint64_t size, bits;
        const char* message;
    } cases[] = {
        {MiB, 8, "qcow2: cluster size 2^8"},
        {MiB, 22, "qcow2: cluster size 2^22"},
        {0, 20, "qcow2: a 0-byte disk"},
        {(1ull << 26) * 512 + 1, 9, "qcow2: a 34359738369-byte disk"},
        {UINT64_MAX, 21, "qcow2: a 18446744073709551615-byte disk"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = folder.path("disk" + std::to_string(n++));
        EXPECT_EQ(formatMessage([&] { QCOW2Disk::create(path, c.size, c.bits); }), c.message);
    }
    const std::string existing = folder.path("existing");
    test::writeFile(existing, 0, {9, 9, 9});
    try {
        QCOW2Disk::create(existing, MiB);
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.kind(), QCOW2Error::Kind::system);
        EXPECT_EQ(error.operation(), "open " + existing);
    }
    EXPECT_EQ(test::readFile(existing, 0, 100), (std::vector<uint8_t>{9, 9, 9}));
}

TEST(QCOW2Disk, AFreshDiskOpensEmptyWithItsRefcountBlockFree) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 1'000'000'000'000ull);
    auto disk = QCOW2Disk::open(path);
    EXPECT_EQ(disk->allocatedEnd(), 4 * MiB);
    EXPECT_EQ(disk->reclaimableBytes(), 1 * MiB);
    EXPECT_EQ(disk->fixedClusters, 3u);
    EXPECT_EQ(disk->sectorCount(), 1'000'000'000'000ull / 512);
    EXPECT_EQ(test::getBE(test::readFile(path, 72, 8), 0, 8), 1u) << "dirty while open";
    EXPECT_EQ(readDisk(*disk, 500 * MiB, 4096), filled(4096, 0));
    disk->close();
    EXPECT_EQ(test::getBE(test::readFile(path, 72, 8), 0, 8), 0u) << "clean after close";
}

TEST(QCOW2Disk, ASecondOpenOfADiskInUseIsRefused) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto disk = QCOW2Disk::open(path);
    EXPECT_EQ(formatMessage([&] { QCOW2Disk::open(path); }), "qcow2: the disk is in use");
    disk->close();
    EXPECT_NO_THROW(QCOW2Disk::open(path));
}

TEST(QCOW2Disk, ASmallWriteAllocatesOneClusterAndItsTable) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    ManualScheduler scheduler;
    auto disk = openWith(path, scheduler);
    // The fresh disk's free refcount block is reused first, then the end grows.
    const uint64_t end = disk->allocatedEnd();
    ASSERT_TRUE(disk->writeBuffer(filled(4096, 0x5A).data(), 4096, 10 * MiB + 512 * 1024));
    EXPECT_EQ(disk->allocatedEnd(), end + MiB);
    EXPECT_EQ(disk->reclaimableBytes(), 0u);
    auto cluster = readDisk(*disk, 10 * MiB, MiB);
    for (uint64_t i = 0; i < MiB; ++i) {
        const bool written = i >= 512 * 1024 && i < 512 * 1024 + 4096;
        ASSERT_EQ(cluster[i], written ? 0x5A : 0) << i;
    }
}

TEST(QCOW2Disk, AllocationsScheduleOneDelayedCommitThatWritesTheTables) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    ManualScheduler scheduler;
    auto disk = openWith(path, scheduler);
    ASSERT_TRUE(disk->writeBuffer("a", 1, 0));
    ASSERT_TRUE(disk->writeBuffer("b", 1, 5 * MiB));
    ASSERT_TRUE(disk->writeBuffer("c", 1, 5 * MiB + 1));  // no allocation
    EXPECT_EQ(scheduler.tasks.size(), 1u);
    // Nothing reached the tables yet.
    EXPECT_EQ(test::getBE(test::readFile(path, MiB, 8), 0, 8), 0u);
    scheduler.runAll();
    const uint64_t l1 = test::getBE(test::readFile(path, MiB, 8), 0, 8);
    ASSERT_NE(l1, 0u);
    EXPECT_TRUE(l1 >> 63) << "copied flag";
    const uint64_t table = l1 & 0x00FFFFFFFFFFFE00ull;
    EXPECT_NE(test::getBE(test::readFile(path, table, 8), 0, 8), 0u);
    EXPECT_NE(test::getBE(test::readFile(path, table + 5 * 8, 8), 0, 8), 0u);
    // The next allocation schedules a new commit.
    ASSERT_TRUE(disk->writeBuffer("d", 1, 9 * MiB));
    EXPECT_EQ(scheduler.tasks.size(), 1u);
    // A delayed commit that fires after the disk went away does nothing.
    disk.reset();
    scheduler.runAll();
}

TEST(QCOW2Disk, DiscardedClustersAreReusedOnlyAfterAFlush) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    ManualScheduler scheduler;
    auto disk = openWith(path, scheduler);
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 1).data(), MiB, 0));  // table + data at the low end
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 2).data(), MiB, MiB));
    ASSERT_TRUE(disk->flush());
    const uint64_t end = disk->allocatedEnd();
    disk->discard(0, MiB);
    EXPECT_EQ(readDisk(*disk, 0, MiB), filled(MiB, 0));
    EXPECT_EQ(disk->reclaimableBytes(), MiB);
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 3).data(), MiB, 2 * MiB));
    EXPECT_EQ(disk->allocatedEnd(), end + MiB) << "the released cluster must not be reused before a flush";
    ASSERT_TRUE(disk->flush());
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 4).data(), MiB, 3 * MiB));
    EXPECT_EQ(disk->allocatedEnd(), end + MiB) << "after the flush it is the lowest free cluster";
    EXPECT_EQ(readDisk(*disk, MiB, MiB), filled(MiB, 2));
    EXPECT_EQ(readDisk(*disk, 2 * MiB, MiB), filled(MiB, 3));
    EXPECT_EQ(readDisk(*disk, 3 * MiB, MiB), filled(MiB, 4));
}

TEST(QCOW2Disk, PartialDiscardsZeroTheRangeAndKeepTheCluster) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto disk = QCOW2Disk::open(path);
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 7).data(), MiB, 0));
    const uint64_t end = disk->allocatedEnd();
    disk->discard(1000, 9000);
    EXPECT_EQ(disk->reclaimableBytes(), 0u);
    EXPECT_EQ(disk->allocatedEnd(), end);
    auto bytes = readDisk(*disk, 0, MiB);
    for (uint64_t i = 0; i < MiB; ++i) ASSERT_EQ(bytes[i], i >= 1000 && i < 10000 ? 0 : 7) << i;
    // A discard whose end wraps is refused rather than wrapped; one past the end is clipped.
    disk->discard(UINT64_MAX - 10, 100);
    disk->discard(63 * MiB, 10 * MiB);
    EXPECT_EQ(readDisk(*disk, 20000, 16), filled(16, 7));
}

TEST(QCOW2Disk, WritesPastTheEndFailAfterWritingTheClustersInside) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 4 * MiB);
    auto disk = QCOW2Disk::open(path);
    EXPECT_FALSE(disk->writeBuffer(filled(2 * MiB, 9).data(), 2 * MiB, 3 * MiB));
    EXPECT_EQ(readDisk(*disk, 3 * MiB, MiB), filled(MiB, 9));
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(disk->readBuffer(out.data(), 16, 4 * MiB));
    EXPECT_FALSE(disk->writeBuffer(out.data(), 16, UINT64_MAX - 4));
}

TEST(QCOW2Disk, ScatteredBuffersFollowTheCallersOrder) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 16 * MiB, 12);
    auto disk = QCOW2Disk::open(path);
    for (int count : {3, 64, 65, 300}) {
        SCOPED_TRACE(count);
        // Buffers of odd sizes, some empty, crossing 4 KiB clusters.
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<iovec> buffers;
        std::vector<uint8_t> expected;
        for (int i = 0; i < count; ++i) {
            pieces.push_back(filled(size_t(i % 5 == 4 ? 0 : 777 + i), uint8_t(i + 1)));
            expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
        }
        for (auto& piece : pieces) buffers.push_back({piece.data(), piece.size()});
        ASSERT_TRUE(disk->write(buffers.data(), count, 3000));
        EXPECT_EQ(readDisk(*disk, 3000, expected.size()), expected);
        for (auto& piece : pieces) std::fill(piece.begin(), piece.end(), 0);
        ASSERT_TRUE(disk->read(buffers.data(), count, 3000));
        std::vector<uint8_t> gathered;
        for (auto& piece : pieces) gathered.insert(gathered.end(), piece.begin(), piece.end());
        EXPECT_EQ(gathered, expected);
    }
}

TEST(QCOW2Disk, DataMissingFromTheFileReadsAsZeros) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto disk = QCOW2Disk::open(path);
    ASSERT_TRUE(disk->writeBuffer(filled(MiB, 3).data(), MiB, 0));
    ASSERT_TRUE(disk->flush());
    // Cut the data cluster in half behind the engine's back, as a crash before the data landed would.
    ASSERT_EQ(::truncate(path.c_str(), off_t(disk->allocatedEnd() - MiB / 2)), 0);
    auto bytes = readDisk(*disk, 0, MiB);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + MiB / 2), filled(MiB / 2, 3));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + MiB / 2, bytes.end()), filled(MiB / 2, 0));
}

TEST(QCOW2Disk, AClosedDiskRefusesEverything) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto disk = QCOW2Disk::open(path);
    ASSERT_TRUE(disk->writeBuffer("x", 1, 0));
    disk->close();
    EXPECT_FALSE(disk->writeBuffer("y", 1, 0));
    std::vector<uint8_t> out(1);
    EXPECT_FALSE(disk->readBuffer(out.data(), 1, 0));
    EXPECT_FALSE(disk->commit(QCOW2Disk::CommitSync::full));
    EXPECT_FALSE(disk->flush());
    EXPECT_EQ(disk->compact(), 0u);
    disk->discard(0, MiB);
    const auto before = test::readFile(path, 0, test::fileSize(path));
    disk->close();
    EXPECT_EQ(test::readFile(path, 0, test::fileSize(path)), before);
    auto again = QCOW2Disk::open(path);
    EXPECT_EQ(readDisk(*again, 0, 1), std::vector<uint8_t>{'x'});
}

TEST(QCOW2Disk, CommitSyncsAsAsked) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    ManualScheduler scheduler;
    auto disk = QCOW2Disk::init(std::move(storage), scheduler.scheduler());
    const struct {
        QCOW2Disk::CommitSync sync;
        int flushes, barriers;
    } cases[] = {{QCOW2Disk::CommitSync::none, 0, 0}, {QCOW2Disk::CommitSync::barrier, 0, 1},
                 {QCOW2Disk::CommitSync::full, 1, 0}};
    for (const auto& c : cases) {
        const int flushes = faulty->flushCount, barriers = faulty->barrierCount;
        ASSERT_TRUE(disk->commit(c.sync));
        EXPECT_EQ(faulty->flushCount - flushes, c.flushes);
        EXPECT_EQ(faulty->barrierCount - barriers, c.barriers);
    }
    EXPECT_EQ(QCOW2Disk::commitSync("barrier"), QCOW2Disk::CommitSync::barrier);
    EXPECT_EQ(QCOW2Disk::commitSync("Full"), std::nullopt);
}

TEST(QCOW2Disk, AFailedTableWriteKeepsTheChangesForTheNextCommit) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    ManualScheduler scheduler;
    auto disk = QCOW2Disk::init(std::move(storage), scheduler.scheduler());
    ASSERT_TRUE(disk->writeBuffer(filled(4096, 6).data(), 4096, 0));
    faulty->writesUntilFailure = 0;
    EXPECT_FALSE(disk->commit(QCOW2Disk::CommitSync::none));
    faulty->flushesUntilFailure = 0;
    EXPECT_FALSE(disk->flush());
    ASSERT_TRUE(disk->flush());
    disk->close();
    auto again = QCOW2Disk::open(path);
    EXPECT_EQ(readDisk(*again, 0, 4096), filled(4096, 6));
}

TEST(QCOW2Disk, StaleFreeClustersAreZeroedBeforeReuse) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 64 * MiB);
    {
        auto disk = QCOW2Disk::open(path);
        ASSERT_TRUE(disk->writeBuffer(filled(MiB, 0xCC).data(), MiB, 0));
        ASSERT_TRUE(disk->flush());
        disk->discard(0, MiB);
        disk->close();
    }
    // Put old data back into every free cluster, and open on a file system that refuses holes.
    const uint64_t size = test::fileSize(path);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    storage->discardFails = true;
    (void)storage->write(filled(MiB, 0xCC).data(), MiB, 4 * MiB);
    (void)storage->write(filled(MiB, 0xCC).data(), MiB, 5 * MiB);
    ManualScheduler scheduler;
    auto disk = QCOW2Disk::init(std::move(storage), scheduler.scheduler());
    EXPECT_GE(disk->allocatedEnd(), size);
    ASSERT_TRUE(disk->writeBuffer("z", 1, 40 * MiB));
    ASSERT_TRUE(disk->writeBuffer("z", 1, 41 * MiB));
    auto bytes = readDisk(*disk, 40 * MiB, MiB);
    EXPECT_EQ(bytes[0], 'z');
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.end()), filled(MiB - 1, 0));
    EXPECT_EQ(readDisk(*disk, 41 * MiB + 1, MiB - 1), filled(MiB - 1, 0));
}

TEST(QCOW2Disk, ConcurrentWritersDiscardsAndFlushesKeepEveryRegionIntact) {
    ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    constexpr uint64_t region = 8 * MiB;
    constexpr int writers = 4;
    QCOW2Disk::create(path, region * writers, 16);
    auto disk = QCOW2Disk::open(path);
    std::vector<std::vector<uint8_t>> mirrors(writers, std::vector<uint8_t>(region, 0));
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) {
            EXPECT_TRUE(disk->flush());
            EXPECT_TRUE(disk->commit(QCOW2Disk::CommitSync::none));
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            std::mt19937_64 random(uint64_t(w) + 11);
            auto& mirror = mirrors[size_t(w)];
            const uint64_t base = uint64_t(w) * region;
            for (int step = 0; step < 400; ++step) {
                const uint64_t offset = random() % region;
                const uint64_t length = std::min<uint64_t>(1 + random() % (200 * 1024), region - offset);
                if (random() % 4 == 0) {
                    disk->discard(base + offset, length);
                    std::fill_n(mirror.begin() + ptrdiff_t(offset), length, 0);
                } else {
                    std::vector<uint8_t> bytes(length, uint8_t(random() | 1));
                    EXPECT_TRUE(disk->writeBuffer(bytes.data(), length, base + offset));
                    std::copy(bytes.begin(), bytes.end(), mirror.begin() + ptrdiff_t(offset));
                }
            }
        });
    for (auto& thread : threads) thread.join();
    done = true;
    flusher.join();
    for (int w = 0; w < writers; ++w) EXPECT_TRUE(readDisk(*disk, uint64_t(w) * region, region) == mirrors[size_t(w)]) << w;
    disk->close();
    auto again = QCOW2Disk::open(path);
    for (int w = 0; w < writers; ++w) EXPECT_TRUE(readDisk(*again, uint64_t(w) * region, region) == mirrors[size_t(w)]) << w;
}

// MARK: open-time checks

class QCOW2DiskOpen : public ::testing::Test {
protected:
    // A 64 MiB disk with 64 KiB clusters: L1 at 64 KiB, refcount table at 128 KiB, fixed: 3.
    void SetUp() override {
        path = folder.path("disk.qcow2");
        QCOW2Disk::create(path, 64 * MiB, 16);
    }
    void put(uint64_t offset, uint64_t value, int width) {
        std::vector<uint8_t> bytes(static_cast<size_t>(width), 0);
        test::putBE(bytes, 0, value, width);
        test::writeFile(path, offset, bytes);
    }
    std::string openMessage() {
        return formatMessage([&] { QCOW2Disk::open(path); });
    }
    static constexpr uint64_t C = 64 * 1024;
    ScratchFolder folder;
    std::string path;
};

TEST_F(QCOW2DiskOpen, HeaderRefusalsNameTheProblem) {
    const std::string features = "qcow2: a qcow2 disk with features Brisel doesn't have";
    const std::string layout = "qcow2: a qcow2 disk laid out as Brisel doesn't";
    const struct {
        const char* name;
        uint64_t offset, value;
        int width;
        std::string message;
    } cases[] = {
        {"magic", 0, 0x514649FC, 4, "qcow2: not a qcow2 disk"},
        {"version 2", 4, 2, 4, features},
        {"backing file", 8, 4096, 8, features},
        {"encryption", 32, 1, 4, features},
        {"snapshots", 60, 1, 4, features},
        {"refcount order", 96, 5, 4, features},
        {"cluster bits 8", 20, 8, 4, features},
        {"cluster bits 22", 20, 22, 4, features},
        {"header length", 100, 100, 4, features},
        {"corrupt and dirty", 72, 3, 8, "qcow2: unsupported qcow2 features 0x3"},
        {"extended L2", 72, 0x10, 8, "qcow2: unsupported qcow2 features 0x10"},
        {"too many clusters", 24, (1ull << 26) * C + 1, 8, layout},
        {"L1 too small", 36, 0, 4, layout},
        {"L1 elsewhere", 40, 3 * C, 8, layout},
        {"L1 at 0", 40, 0, 8, layout},
        {"L1 inside the header", 40, 512, 8, layout},
        {"L1 not on a cluster", 40, C + 8, 8, layout},
        {"refcount table elsewhere", 48, 3 * C, 8, layout},
        {"refcount table beyond the file", 56, 0xFFFFFFFF, 4, layout},
        {"L1 beyond the file", 36, 0x7FFFFFFF, 4, layout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        QCOW2Disk::create(path, 64 * MiB, 16);
        put(c.offset, c.value, c.width);
        const int before = test::openDescriptorCount();
        EXPECT_EQ(openMessage(), c.message);
        EXPECT_EQ(test::openDescriptorCount(), before);
    }
}

TEST_F(QCOW2DiskOpen, AcceptsTheDirtyBitAndACompressionTypeOfZero) {
    put(72, 1, 8);
    put(100, 112, 4);
    EXPECT_EQ(openMessage(), "no error");
    put(104, 1, 1);
    EXPECT_EQ(openMessage(), "qcow2: a qcow2 disk with features Brisel doesn't have");
}

TEST_F(QCOW2DiskOpen, ShortFilesAreNotDisks) {
    ASSERT_EQ(::truncate(path.c_str(), 50), 0);
    EXPECT_EQ(openMessage(), "qcow2: not a qcow2 disk");
}

TEST_F(QCOW2DiskOpen, TableEntriesAreChecked) {
    const uint64_t table = 3 * C, data = 4 * C, copied = 1ull << 63;
    const struct {
        const char* name;
        uint64_t l1;
        std::vector<uint64_t> entries;
        std::string message;
    } cases[] = {
        {"a valid table", table | copied, {data | copied, 0, 5 * C}, "no error"},
        {"table not aligned", table + 512, {}, "qcow2: a table out of place"},
        {"table in the fixed clusters", 2 * C, {}, "qcow2: a table out of place"},
        {"table far past the file", 1ull << 50, {}, "qcow2: a table out of place"},
        {"compressed entry", table, {1ull << 62 | 12345}, "qcow2: compressed clusters"},
        {"cluster in the L1 table's place", table, {C | copied}, "qcow2: a cluster out of place"},
        {"cluster not aligned", table, {data + 512}, "qcow2: a cluster out of place"},
        {"cluster far past the file", table, {1ull << 54}, "qcow2: a cluster out of place"},
        {"two entries share a cluster", table, {data, data}, "qcow2: a cluster used twice"},
        {"a cluster that is also the table", table, {table}, "qcow2: a cluster used twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        QCOW2Disk::create(path, 64 * MiB, 16);
        put(C, c.l1, 8);
        for (size_t j = 0; j < c.entries.size(); ++j) put(table + j * 8, c.entries[j], 8);
        EXPECT_EQ(openMessage(), c.message);
    }
}

TEST_F(QCOW2DiskOpen, AReadsAsZeroEntryFreesItsClusterAndIsRewritten) {
    const uint64_t table = 3 * C, data = 4 * C;
    put(C, table | 1ull << 63, 8);
    put(table, data | 1ull << 63 | 1, 8);
    put(table + 8, (data + C) | 1ull << 63, 8);  // a live neighbour in the same slice
    test::writeFile(path, data, filled(C, 0x44));
    test::writeFile(path, data + C, filled(C, 0x55));
    {
        auto disk = QCOW2Disk::open(path);
        EXPECT_EQ(readDisk(*disk, 0, C), filled(C, 0));
        EXPECT_EQ(readDisk(*disk, C, C), filled(C, 0x55));
        EXPECT_EQ(disk->reclaimableBytes(), C) << "the cleared cluster (the table took the old refcount block)";
        EXPECT_EQ(test::readFile(path, data, C), filled(C, 0)) << "free clusters are punched";
        ASSERT_TRUE(disk->flush());
        EXPECT_EQ(test::getBE(test::readFile(path, table, 8), 0, 8), 0u);
    }
    // Bit 63 clear reads the same as set.
    put(table + 8, data + C, 8);
    auto disk = QCOW2Disk::open(path);
    EXPECT_EQ(readDisk(*disk, C, C), filled(C, 0x55));
}

TEST(QCOW2DiskForeign, ImagesMadeByTheCheckerAreRefused) {
    REQUIRE_QEMU_IMG();
    ScratchFolder folder;
    const struct {
        const char* name;
        std::string options;
        std::string message;
    } cases[] = {
        {"version 3 of its own layout", "-o cluster_size=1M", "qcow2: a qcow2 disk laid out as Brisel doesn't"},
        {"version 2", "-o compat=0.10", "qcow2: a qcow2 disk with features Brisel doesn't have"},
        {"8-bit refcounts", "-o refcount_bits=8", "qcow2: a qcow2 disk with features Brisel doesn't have"},
        {"extended L2", "-o extended_l2=on", "qcow2: unsupported qcow2 features 0x10"},
        {"zstd", "-o compression_type=zstd", "qcow2: a qcow2 disk with features Brisel doesn't have"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path("image" + std::to_string(n++) + ".qcow2");
        const auto made = test::run("qemu-img create -f qcow2 " + c.options + " " + path + " 64M");
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(formatMessage([&] { QCOW2Disk::open(path); }), c.message);
    }
    const std::string base = folder.path("base.qcow2");
    ASSERT_EQ(test::run("qemu-img create -f qcow2 " + base + " 64M").status, 0);
    const std::string overlay = folder.path("overlay.qcow2");
    ASSERT_EQ(test::run("qemu-img create -f qcow2 -F qcow2 -b " + base + " " + overlay).status, 0);
    EXPECT_EQ(formatMessage([&] { QCOW2Disk::open(overlay); }), "qcow2: a qcow2 disk with features Brisel doesn't have");
}

}  // namespace
}  // namespace korvane
