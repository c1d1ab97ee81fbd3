#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2File.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

namespace korvane {
namespace {

using test::ScratchFolder;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// A disk and a raw file that receive the same writes and discards.
class MirroredDisk {
public:
    MirroredDisk(const ScratchFolder& folder, uint64_t size, uint64_t clusterBits)
        : path(folder.path("disk.qcow2")), rawPath(folder.path("disk.raw")), size(size) {
        QCOW2Disk::create(path, size, clusterBits);
        test::writeFile(rawPath, 0, {});
        EXPECT_EQ(::truncate(rawPath.c_str(), off_t(size)), 0);
        disk = QCOW2Disk::open(path);
    }
    void write(uint64_t offset, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(disk->writeBuffer(bytes.data(), bytes.size(), offset));
        test::writeFile(rawPath, offset, bytes);
    }
    void discard(uint64_t offset, uint64_t length) {
        disk->discard(offset, length);
        length = std::min(length, size - offset);
        test::writeFile(rawPath, offset, std::vector<uint8_t>(length, 0));
    }
    void expectSameContents() {
        std::vector<uint8_t> bytes(size);
        ASSERT_TRUE(disk->readBuffer(bytes.data(), size, 0));
        EXPECT_TRUE(bytes == test::readFile(rawPath, 0, size)) << "the disk differs from its mirror";
    }
    // Closes the disk and has the checker compare and check it.
    void closeAndCheck() {
        disk->close();
        const auto check = test::run("qemu-img check " + path);
        EXPECT_EQ(check.status, 0) << check.output;
        const auto compare = test::run("qemu-img compare -f qcow2 -F raw " + path + " " + rawPath);
        EXPECT_EQ(compare.status, 0) << compare.output;
    }
    void reopen() { disk = QCOW2Disk::open(path); }

    std::string path, rawPath;
    uint64_t size;
    std::shared_ptr<QCOW2Disk> disk;
};

std::vector<uint8_t> randomBytes(std::mt19937_64& random, size_t length) {
    std::vector<uint8_t> bytes(length);
    const uint8_t value = uint8_t(random() | 1);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(value + i / 512);
    return bytes;
}

TEST(QCOW2Compaction, ARandomWorkloadMatchesItsMirrorBeforeAndAfterCompaction) {
    REQUIRE_QEMU_IMG();
    for (uint64_t bits : {16, 20}) {
        SCOPED_TRACE(bits);
        ScratchFolder folder;
        MirroredDisk mirror(folder, 96 * MiB, bits);
        std::mt19937_64 random(bits);
        for (int step = 0; step < 400; ++step) {
            const uint64_t offset = random() % mirror.size;
            const uint64_t length = std::min<uint64_t>(1 + random() % (300 * KiB), mirror.size - offset);
            if (random() % 3 == 0)
                mirror.discard(offset, length * 4);
            else
                mirror.write(offset, randomBytes(random, length));
            if (step % 50 == 0) ASSERT_TRUE(mirror.disk->flush());
        }
        // Free a large part so that the file has something to give back.
        mirror.discard(0, mirror.size / 2);
        mirror.expectSameContents();
        mirror.closeAndCheck();
        const uint64_t before = test::fileSize(mirror.path);

        mirror.reopen();
        const uint64_t saved = mirror.disk->compact();
        EXPECT_GT(saved, 0u);
        mirror.expectSameContents();
        EXPECT_EQ(mirror.disk->allocatedEnd(), test::fileSize(mirror.path));
        mirror.closeAndCheck();
        EXPECT_LT(test::fileSize(mirror.path), before);
    }
}

TEST(QCOW2Compaction, ADiskWithoutHolesMovesNothing) {
    ScratchFolder folder;
    MirroredDisk mirror(folder, 16 * MiB, 16);
    // The first allocation takes the free refcount block; then the end grows cluster by cluster.
    mirror.write(0, std::vector<uint8_t>(640 * KiB, 5));
    ASSERT_TRUE(mirror.disk->flush());
    ASSERT_EQ(mirror.disk->reclaimableBytes(), 0u);
    const uint64_t end = mirror.disk->allocatedEnd();
    EXPECT_EQ(mirror.disk->compact(), 0u);
    EXPECT_EQ(mirror.disk->allocatedEnd(), end);
    EXPECT_EQ(test::fileSize(mirror.path), end);
    mirror.expectSameContents();
}

TEST(QCOW2Compaction, FreeClustersAboveTheLastUsedOneAreCutOff) {
    ScratchFolder folder;
    MirroredDisk mirror(folder, 16 * MiB, 16);
    mirror.write(0, std::vector<uint8_t>(256 * KiB, 1));
    const uint64_t used = mirror.disk->allocatedEnd();
    mirror.write(4 * MiB, std::vector<uint8_t>(192 * KiB, 2));
    mirror.discard(4 * MiB, 192 * KiB);
    ASSERT_TRUE(mirror.disk->flush());
    EXPECT_EQ(mirror.disk->compact(), 192 * KiB);
    EXPECT_EQ(test::fileSize(mirror.path), used);
    mirror.expectSameContents();
}

TEST(QCOW2Compaction, ATableThatIsHighestMovesAndTheL1FollowsIt) {
    REQUIRE_QEMU_IMG();
    ScratchFolder folder;
    constexpr uint64_t C = 64 * KiB;  // one table covers 512 MiB
    MirroredDisk mirror(folder, 1024 * MiB, 16);
    mirror.write(0, std::vector<uint8_t>(C, 1));          // table 0 at 3C, data at 4C
    mirror.write(C, std::vector<uint8_t>(C, 2));          // 5C
    mirror.write(600 * MiB, std::vector<uint8_t>(C, 3));  // table 1 at 6C, data at 7C
    mirror.discard(600 * MiB, C);
    mirror.discard(C, C);
    ASSERT_TRUE(mirror.disk->flush());
    EXPECT_EQ(mirror.disk->compact(), 2 * C);
    EXPECT_EQ(test::fileSize(mirror.path), 6 * C);
    EXPECT_EQ(test::getBE(test::readFile(mirror.path, C + 8, 8), 0, 8), 5 * C | 1ull << 63);
    mirror.write(600 * MiB + 7, std::vector<uint8_t>(9, 4));  // through the moved table
    mirror.expectSameContents();
    mirror.closeAndCheck();
    mirror.reopen();
    mirror.expectSameContents();
}

TEST(QCOW2Compaction, AStopTestEndsItAfterOneBatch) {
    ScratchFolder folder;
    constexpr uint64_t C = 4 * KiB;
    MirroredDisk mirror(folder, 16 * MiB, 12);
    for (uint64_t v = 0; v < 600; ++v) mirror.write(v * C, std::vector<uint8_t>(C, uint8_t(v | 1)));
    mirror.discard(0, 300 * C);
    ASSERT_TRUE(mirror.disk->flush());
    const uint64_t end = mirror.disk->allocatedEnd();
    int asked = 0;
    const uint64_t saved = mirror.disk->compact([&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(saved, 256 * C);
    EXPECT_EQ(mirror.disk->allocatedEnd(), end - 256 * C);
    mirror.expectSameContents();
    // A second, full run finishes the job.
    EXPECT_EQ(mirror.disk->compact(), 44 * C);
    mirror.expectSameContents();
}

TEST(QCOW2Compaction, StaleDestinationsReceiveTheWholeCluster) {
    ScratchFolder folder;
    constexpr uint64_t C = 64 * KiB;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, 16 * MiB, 16);
    std::vector<uint8_t> sparse(C, 0);
    sparse[100] = 9;
    {
        auto disk = QCOW2Disk::open(path);
        ASSERT_TRUE(disk->writeBuffer(std::vector<uint8_t>(2 * C, 1).data(), 2 * C, 0));  // table 3C, data 4C, 5C
        ASSERT_TRUE(disk->writeBuffer(sparse.data(), C, 5 * MiB));  // 6C: one non-zero page
        ASSERT_TRUE(disk->flush());
        disk->discard(C, C);
        disk->close();
    }
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    faulty->discardFails = true;  // a file system that refuses holes: free clusters are stale
    auto disk = QCOW2Disk::init(std::move(storage), [](auto, auto) {});
    faulty->writes.clear();
    // 5C held the refcount block of the last close: 6C moves there, zero pages and all.
    EXPECT_EQ(disk->compact(), C);
    bool wholeCluster = false;
    for (const auto& [offset, length] : faulty->writes) wholeCluster |= offset == 5 * C && length == C;
    EXPECT_TRUE(wholeCluster);
    std::vector<uint8_t> bytes(C);
    ASSERT_TRUE(disk->readBuffer(bytes.data(), C, 5 * MiB));
    EXPECT_EQ(bytes, sparse);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(QCOW2Compaction, AFailureHalfWayLeavesNoLiveClusterFree) {
    ScratchFolder folder;
    constexpr uint64_t C = 4 * KiB;
    const std::string path = folder.path("disk.qcow2");
    const std::string rawPath = folder.path("disk.raw");
    QCOW2Disk::create(path, 16 * MiB, 12);
    auto storage = std::make_unique<test::FaultyStorage>(path);
    auto* faulty = storage.get();
    auto disk = QCOW2Disk::init(std::move(storage), [](auto, auto) {});
    std::vector<uint8_t> raw(16 * MiB, 0);
    for (uint64_t v = 0; v < 1200; ++v) {
        std::vector<uint8_t> bytes(C, uint8_t(v % 251 + 1));
        ASSERT_TRUE(disk->writeBuffer(bytes.data(), C, v * C));
        std::copy(bytes.begin(), bytes.end(), raw.begin() + ptrdiff_t(v * C));
    }
    disk->discard(0, 600 * C);
    std::fill(raw.begin(), raw.begin() + ptrdiff_t(600 * C), 0);
    ASSERT_TRUE(disk->flush());

    // The first batch's data sync and table flush pass; the second batch's data sync fails.
    faulty->flushesUntilFailure = 3;
    try {
        disk->compact();
        FAIL() << "compaction went through";
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.operation(), "sync");
    }
    // New allocations must not land on clusters the first batch filled.
    for (uint64_t v = 0; v < 600; ++v) {
        std::vector<uint8_t> bytes(C, 0xEE);
        ASSERT_TRUE(disk->writeBuffer(bytes.data(), C, v * C));
        std::copy(bytes.begin(), bytes.end(), raw.begin() + ptrdiff_t(v * C));
    }
    std::vector<uint8_t> bytes(raw.size());
    ASSERT_TRUE(disk->readBuffer(bytes.data(), bytes.size(), 0));
    EXPECT_TRUE(bytes == raw);
    disk->close();
    auto again = QCOW2Disk::open(path);
    ASSERT_TRUE(again->readBuffer(bytes.data(), bytes.size(), 0));
    EXPECT_TRUE(bytes == raw);
}

// MARK: conversion

class QCOW2Convert : public ::testing::Test {
protected:
    std::string source() const { return folder.path("source.raw"); }
    std::string destination() const { return folder.path("disk.qcow2"); }
    void makeSparse(uint64_t size) {
        test::writeFile(source(), 0, {});
        ASSERT_EQ(::truncate(source().c_str(), off_t(size)), 0);
    }
    std::vector<double> convert(std::function<bool()> cancelled = {}) {
        std::vector<double> fractions;
        QCOW2Disk::convert(source(), destination(), [&](double f) { fractions.push_back(f); }, cancelled);
        return fractions;
    }
    uint64_t allocatedClusters() {
        const auto check = test::run("qemu-img check --output=json " + destination());
        EXPECT_EQ(check.status, 0) << check.output;
        const auto at = check.output.find("\"allocated-clusters\": ");
        if (at == std::string::npos) return ~0ull;
        return std::stoull(check.output.substr(at + 22));
    }
    ScratchFolder folder;
};

TEST_F(QCOW2Convert, ASparseRawImageCopiesOnlyItsDataClusters) {
    REQUIRE_QEMU_IMG();
    makeSparse(64 * MiB + 1024);  // sector-aligned: the checker cuts a partial sector
    test::writeFile(source(), 5, std::vector<uint8_t>(100, 1));                    // cluster 0
    test::writeFile(source(), 10 * MiB - 10, std::vector<uint8_t>(20, 2));       // clusters 9 and 10
    test::writeFile(source(), 30 * MiB, std::vector<uint8_t>(2 * MiB, 0));       // written zeros: skipped
    test::writeFile(source(), 64 * MiB + 900, std::vector<uint8_t>(100, 3));     // the partial last cluster
    const auto fractions = convert();
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
    for (size_t i = 0; i < fractions.size(); ++i) {
        EXPECT_LE(fractions[i], 1.0);
        if (i + 1 < fractions.size()) EXPECT_LE(fractions[i], fractions[i + 1]);
    }
    // 4 data clusters; the checker counts the one L2 table apart.
    EXPECT_EQ(allocatedClusters(), 4u);
    const auto compare = test::run("qemu-img compare -f raw -F qcow2 " + source() + " " + destination());
    EXPECT_EQ(compare.status, 0) << compare.output;
}

TEST_F(QCOW2Convert, ATenGiBImageWithOneBlockWritesOneCluster) {
    REQUIRE_QEMU_IMG();
    makeSparse(10ull << 30);
    test::writeFile(source(), 7ull << 30, std::vector<uint8_t>(4096, 0x77));
    const auto fractions = convert();
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(allocatedClusters(), 1u);
    auto disk = QCOW2Disk::open(destination());
    std::vector<uint8_t> bytes(4096);
    ASSERT_TRUE(disk->readBuffer(bytes.data(), 4096, 7ull << 30));
    EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0x77));
}

TEST_F(QCOW2Convert, AnImageWithoutHolesReportsOnceAndThenOne) {
    test::writeFile(source(), 0, std::vector<uint8_t>(3 * MiB, 0x11));
    EXPECT_EQ(convert(), (std::vector<double>{1.0, 1.0}));
}

TEST_F(QCOW2Convert, FailuresKeepOrRemoveTheDestinationAsCreationLeftIt) {
    makeSparse(0);
    try {
        convert();
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_STREQ(error.what(), "qcow2: a 0-byte disk");
    }
    EXPECT_TRUE(std::filesystem::exists(destination())) << "what creation made stays";

    std::filesystem::remove(destination());
    test::writeFile(source(), 0, std::vector<uint8_t>(3 * MiB, 0x11));
    test::writeFile(destination(), 0, {4, 5, 6});
    EXPECT_THROW(convert(), QCOW2Error);
    EXPECT_EQ(test::readFile(destination(), 0, 10), (std::vector<uint8_t>{4, 5, 6}));

    std::filesystem::remove(destination());
    EXPECT_THROW(convert([] { return true; }), CancellationError);
    EXPECT_FALSE(std::filesystem::exists(destination())) << "a cancelled conversion removes its disk";

    try {
        QCOW2Disk::convert(folder.path("missing"), destination(), {}, {});
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.operation(), "open " + folder.path("missing"));
    }
}

}  // namespace
}  // namespace korvane
