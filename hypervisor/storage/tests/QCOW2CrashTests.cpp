// A writer killed at random points must always leave a disk that opens and reads as data that
// was written to each block, or zeros.
#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2File.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace korvane {
namespace {

constexpr uint64_t blockSize = 4096;
constexpr uint64_t blockCount = 8192;  // a 32 MiB disk
constexpr uint16_t stamp = 0xB15E;

uint64_t word(uint64_t block, uint64_t round, uint64_t sequence) {
    return uint64_t(stamp) << 48 | block << 32 | (round & 0xFFFF) << 16 | (sequence & 0xFFFF);
}

// Writes, discards and syncs at random until killed.
[[noreturn]] void writeForever(const std::string& path, uint64_t round) {
    std::mt19937_64 random(round * 7919 + 1);
    std::shared_ptr<QCOW2Disk> disk;
    try {
        disk = QCOW2Disk::init(std::make_unique<QCOW2File>(path, QCOW2File::Creation::openExisting),
                               [](std::chrono::milliseconds, std::function<void()> task) {
                                   std::thread([task = std::move(task)] {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(3));
                                       task();
                                   }).detach();
                               });
    } catch (...) {
        _exit(3);
    }
    std::vector<uint64_t> buffer(blockSize / 8 * 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (uint64_t sequence = 1; std::chrono::steady_clock::now() < deadline; ++sequence) {
        const uint64_t choice = random() % 100;
        const uint64_t first = random() % blockCount;
        const uint64_t count = std::min<uint64_t>(1 + random() % 16, blockCount - first);
        if (choice < 70) {
            for (uint64_t b = 0; b < count; ++b)
                std::fill_n(buffer.begin() + ptrdiff_t(b * blockSize / 8), blockSize / 8, word(first + b, round, sequence));
            if (!disk->writeBuffer(buffer.data(), count * blockSize, first * blockSize)) _exit(4);
        } else if (choice < 85) {
            disk->discard(first * blockSize, count * blockSize);
        } else if (choice < 93) {
            (void)disk->commit(random() % 2 ? QCOW2Disk::CommitSync::barrier : QCOW2Disk::CommitSync::none);
        } else {
            (void)disk->flush();
        }
    }
    _exit(0);
}

// Every block reads as one stamped value written to that very block, or as zeros.
::testing::AssertionResult blocksAreWhole(QCOW2Disk& disk) {
    std::vector<uint64_t> words(blockCount * blockSize / 8);
    if (!disk.readBuffer(words.data(), words.size() * 8, 0)) return ::testing::AssertionFailure() << "read failed";
    for (uint64_t b = 0; b < blockCount; ++b) {
        const uint64_t* block = &words[b * blockSize / 8];
        const uint64_t first = block[0];
        for (uint64_t i = 1; i < blockSize / 8; ++i)
            if (block[i] != first) return ::testing::AssertionFailure() << "block " << b << " is torn at word " << i;
        if (first == 0) continue;
        if (first >> 48 != stamp || (first >> 32 & 0xFFFF) != b)
            return ::testing::AssertionFailure() << "block " << b << " holds " << std::hex << first;
    }
    return ::testing::AssertionSuccess();
}

TEST(QCOW2Crash, AWriterKilledAtRandomPointsLeavesAReadableDisk) {
    test::ScratchFolder folder;
    const std::string path = folder.path("disk.qcow2");
    QCOW2Disk::create(path, blockCount * blockSize, 12);  // one block per cluster: every discard frees clusters
    std::mt19937 random(42);
    constexpr int rounds = 40;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) writeForever(path, uint64_t(round));
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);

        if (round % 4 != 0) {
            // Check in a child that ends without closing, so the next writer meets a dirty disk.
            pid_t checker = fork();
            ASSERT_GE(checker, 0);
            if (checker == 0) {
                try {
                    auto disk = QCOW2Disk::open(path);
                    _exit(blocksAreWhole(*disk) ? 0 : 1);
                } catch (...) {
                    _exit(2);
                }
            }
            ASSERT_EQ(waitpid(checker, &status, 0), checker);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check failed: " << status;
        } else {
            auto disk = QCOW2Disk::open(path);
            ASSERT_TRUE(blocksAreWhole(*disk));
            disk->close();
            EXPECT_EQ(test::getBE(test::readFile(path, 72, 8), 0, 8), 0u);
            if (test::haveQemuImg()) {
                const auto check = test::run("qemu-img check " + path);
                ASSERT_EQ(check.status, 0) << check.output;
            }
        }
    }
}

}  // namespace
}  // namespace korvane
