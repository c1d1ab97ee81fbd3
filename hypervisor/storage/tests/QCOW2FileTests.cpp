#include "hypervisor/storage/QCOW2File.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace korvane {
namespace {

using test::ScratchFolder;

std::vector<uint8_t> pattern(size_t length, uint8_t value) { return std::vector<uint8_t>(length, value); }

TEST(QCOW2File, ASecondOpenOfADiskInUseIsRefusedAndLeavesNoDescriptor) {
    ScratchFolder folder;
    const std::string path = folder.path("disk");
    QCOW2File first(path, QCOW2File::Creation::createNew);
    const int before = test::openDescriptorCount();
    try {
        QCOW2File second(path, QCOW2File::Creation::openExisting);
        FAIL() << "the second open succeeded";
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.kind(), QCOW2Error::Kind::format);
        EXPECT_STREQ(error.what(), "qcow2: the disk is in use");
    }
    EXPECT_EQ(test::openDescriptorCount(), before);
    first.close();
    QCOW2File third(path, QCOW2File::Creation::openExisting);  // the lock went with the descriptor
}

TEST(QCOW2File, OpenErrorsNameTheOperationAndPath) {
    ScratchFolder folder;
    const std::string missing = folder.path("missing");
    try {
        QCOW2File file(missing, QCOW2File::Creation::openExisting);
        FAIL();
    } catch (const QCOW2Error& error) {
        EXPECT_EQ(error.kind(), QCOW2Error::Kind::system);
        EXPECT_EQ(error.operation(), "open " + missing);
        EXPECT_EQ(std::string(error.what()).rfind("open " + missing + ": ", 0), 0u) << error.what();
    }
    test::writeFile(folder.path("exists"), 0, {1, 2, 3});
    EXPECT_THROW(QCOW2File(folder.path("exists"), QCOW2File::Creation::createNew), QCOW2Error);
    EXPECT_EQ(test::readFile(folder.path("exists"), 0, 10), (std::vector<uint8_t>{1, 2, 3}));
}

bool isHole(int fd, off_t offset) { return lseek(fd, offset, SEEK_HOLE) == offset; }

TEST(QCOW2File, DiscardPunchesWholePagesAndZeroesTheEnds) {
    const struct {
        const char* name;
        uint64_t offset, length;
        std::vector<std::pair<uint64_t, uint64_t>> holes;  // punched pages
    } cases[] = {
        {"100 bytes inside one page", 5000, 100, {}},
        {"[1000, 20000)", 1000, 19000, {{4096, 16384}}},
        {"aligned pages", 8192, 8192, {{8192, 16384}}},
        {"to the end of the file", 12000, 12576, {{12288, 24576}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string path = folder.path("file");
        test::writeFile(path, 0, pattern(24576, 0xAB));
        QCOW2File file(path, QCOW2File::Creation::openExisting);
        ASSERT_TRUE(file.discard(c.offset, c.length));
        const auto bytes = test::readFile(path, 0, 24576);
        ASSERT_EQ(bytes.size(), 24576u);
        for (uint64_t i = 0; i < bytes.size(); ++i) {
            const bool inside = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(bytes[i], inside ? 0 : 0xAB) << "byte " << i;
        }
        for (const auto& [from, to] : c.holes)
            for (uint64_t page = from; page < to; page += 4096) EXPECT_TRUE(isHole(file.descriptor(), off_t(page)));
        if (c.holes.empty()) EXPECT_FALSE(isHole(file.descriptor(), off_t(c.offset & ~4095ull)));
        EXPECT_EQ(file.size(), 24576u);
    }
}

TEST(QCOW2File, ReadsAreShortOnlyAtTheEndOfTheFile) {
    ScratchFolder folder;
    const std::string path = folder.path("file");
    test::writeFile(path, 0, pattern(16384, 7));
    QCOW2File file(path, QCOW2File::Creation::openExisting);
    std::vector<uint8_t> buffer(8192);
    EXPECT_EQ(file.read(buffer.data(), 8192, 16384 - 4096), 4096);
    EXPECT_EQ(file.read(buffer.data(), 0, 0), 0);
    EXPECT_EQ(file.read(buffer.data(), -5, 0), 0);

    // Vectored, with more buffers than one system call takes.
    std::vector<uint8_t> small(2000 * 4);
    std::vector<iovec> buffers;
    for (int i = 0; i < 2000; ++i) buffers.push_back({small.data() + i * 4, 4});
    EXPECT_EQ(file.readVector(buffers.data(), int(buffers.size()), 16384 - 6000), 6000);
    EXPECT_EQ(small[5999], 7);
    EXPECT_EQ(small[6000], 0);
}

TEST(QCOW2File, VectoredWritesLandInOrder) {
    ScratchFolder folder;
    const std::string path = folder.path("file");
    QCOW2File file(path, QCOW2File::Creation::createNew);
    for (int count : {3, 1500}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<iovec> buffers;
        for (int i = 0; i < count; ++i) pieces.push_back(pattern(3, uint8_t(i)));
        for (auto& piece : pieces) buffers.push_back({piece.data(), piece.size()});
        ASSERT_TRUE(file.writeVector(buffers.data(), count, 100));
        const auto bytes = test::readFile(path, 100, uint64_t(count) * 3);
        for (int i = 0; i < count; ++i) ASSERT_EQ(bytes[size_t(i) * 3 + 2], uint8_t(i));
    }
}

TEST(QCOW2File, SyncSettingPicksTheDurableSync) {
    const struct {
        const char* setting;
        QCOW2File::SyncKind kind;
    } cases[] = {
        {nullptr, QCOW2File::SyncKind::full},
        {"full", QCOW2File::SyncKind::full},
        {"fsync", QCOW2File::SyncKind::fsync},
        {"barrier", QCOW2File::SyncKind::barrier},
        {"fast", QCOW2File::SyncKind::full},
        {"", QCOW2File::SyncKind::full},
    };
    for (const auto& c : cases) EXPECT_EQ(QCOW2File::syncKind(c.setting), c.kind) << (c.setting ? c.setting : "none");
}

TEST(QCOW2File, CloseTwiceClosesTheDescriptorOnce) {
    ScratchFolder folder;
    QCOW2File file(folder.path("file"), QCOW2File::Creation::createNew);
    const int fd = file.descriptor();
    file.close();
    // Another file may take the number; the second close must not close it.
    int other = ::open(folder.path("other").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(other, fd);
    file.close();
    EXPECT_EQ(fcntl(other, F_GETFD), 0);
    ::close(other);
    EXPECT_TRUE(file.barrier() == false);
}

}  // namespace
}  // namespace korvane
