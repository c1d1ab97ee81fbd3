#include "hypervisor/gpu/bridge/Quillon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class QuillonBlobs : public ::testing::Test {
protected:
    void SetUp() override {
        char message[256] = "";
        ASSERT_EQ(quillon_start_apple_gl(&m_file, nullptr, nullptr, message, sizeof message), 0) << message;
        char path[] = "/tmp/quillon-blobs-XXXXXX";
        m_file = mkstemp(path);
        ASSERT_GE(m_file, 0);
        unlink(path);
    }
    void TearDown() override {
        if (m_file >= 0) close(m_file);
        quillon_stop();
    }

    uint8_t* map(uint32_t resource, uint64_t expectedSize) {
        void* pointer = nullptr;
        uint64_t size = 0;
        uint32_t info = 0;
        EXPECT_EQ(quillon_map_blob(resource, &pointer, &size, &info), 0);
        EXPECT_EQ(size, expectedSize);
        return static_cast<uint8_t*>(pointer);
    }

    int m_file = -1;
};

TEST_F(QuillonBlobs, ASparseBlobSavesOnlyItsWrittenPageAndComesBack) {
    const uint64_t size = 4ull << 30;
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(quillon_restore_blob(1, size, -1, 0, 0), 0);
    uint8_t* bytes = map(1, size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[size - 1], 0);  // a fresh blob is zero-filled
    memset(bytes, 0x5A, 100);
    bytes[page + 8] = 0;  // the second page is touched but zero: no bytes to keep
    quillon_unmap_blob(1);  // the renderer may keep an imported blob mapped

    const uint64_t offset = 8192;
    uint64_t savedSize = 0, written = 0;
    ASSERT_EQ(quillon_save_blob(1, m_file, offset, &savedSize, &written), 0);
    EXPECT_EQ(savedSize, size);
    EXPECT_EQ(written, uint64_t(page));
    struct stat status;
    ASSERT_EQ(fstat(m_file, &status), 0);
    EXPECT_EQ(uint64_t(status.st_size), offset + uint64_t(page));

    ASSERT_EQ(quillon_restore_blob(2, size, m_file, offset, savedSize), 0);
    uint8_t* back = map(2, size);
    ASSERT_NE(back, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(back[i], 0x5A) << i;
    EXPECT_EQ(back[100], 0);
    EXPECT_EQ(back[size - 1], 0);
    quillon_unmap_blob(2);
    quillon_destroy_resource(1);
    quillon_destroy_resource(2);
}

TEST_F(QuillonBlobs, ASavedLengthBeyondTheBlobCopiesOnlyTheBlobsSize) {
    std::string data(3 * 4096, 'x');
    ASSERT_EQ(pwrite(m_file, data.data(), data.size(), 0), ssize_t(data.size()));
    ASSERT_EQ(quillon_restore_blob(3, 4096, m_file, 0, data.size()), 0);
    uint8_t* bytes = map(3, 4096);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 'x');
    EXPECT_EQ(bytes[4095], 'x');
    quillon_unmap_blob(3);
    quillon_destroy_resource(3);
}

TEST_F(QuillonBlobs, AResourceWithoutSharedMemoryIsSkipped) {
    ASSERT_EQ(quillon_create_resource(4, 2, 1, 2, 8, 8, 1, 1, 0, 0, 0), 0);
    uint64_t size = 1, written = 1;
    EXPECT_EQ(quillon_save_blob(4, m_file, 0, &size, &written), -EOPNOTSUPP);
    EXPECT_EQ(size + written, 0u);
    quillon_destroy_resource(4);
}

TEST_F(QuillonBlobs, ABlobOfOnlyZerosWritesNothing) {
    ASSERT_EQ(quillon_restore_blob(5, 64 * 4096, -1, 0, 0), 0);
    uint8_t* bytes = map(5, 64 * 4096);
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i) bytes[i * 4096] = 0;  // every page resident, all zero
    quillon_unmap_blob(5);
    uint64_t size = 0, written = 1;
    ASSERT_EQ(quillon_save_blob(5, m_file, 0, &size, &written), 0);
    EXPECT_EQ(written, 0u);
    struct stat status;
    ASSERT_EQ(fstat(m_file, &status), 0);
    EXPECT_EQ(status.st_size, 0);
    quillon_destroy_resource(5);
}

}  // namespace
