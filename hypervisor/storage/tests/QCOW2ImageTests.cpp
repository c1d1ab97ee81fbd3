#include "hypervisor/storage/QCOW2Image.h"

#include "foundation/ByteOrder.h"
#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <filesystem>

namespace korvane {
namespace {

using test::ScratchFolder;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

std::string openError(const std::string& path) {
    try {
        QCOW2Image image(path);
    } catch (const QCOW2ImageError& error) {
        return error.what();
    }
    return "opened";
}

// A raw source with scattered data, written zeros and holes.
void makeSource(const std::string& path, uint64_t size) {
    test::writeFile(path, 0, {});
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
    for (uint64_t i = 0; i < 24; ++i) {
        std::vector<uint8_t> bytes((i % 5 + 1) * 7 * KiB + 13);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t((k * 31 + i * 7) % 253 + 1);
        test::writeFile(path, (i * 331 * KiB + i * 17) % (size - bytes.size()), bytes);
    }
    test::writeFile(path, size / 2, std::vector<uint8_t>(256 * KiB, 0));  // allocated zeros
    test::writeFile(path, size - 5, {1, 2, 3, 4, 5});                      // the very end
}

std::vector<uint8_t> readAll(const QCOW2Image& image) {
    std::vector<uint8_t> bytes(image.size(), 0xEE);
    image.read(bytes.data(), bytes.size(), 0);
    return bytes;
}

std::vector<uint8_t> streamAll(const QCOW2Image& image, uint64_t batch, std::vector<double>* fractions = nullptr) {
    std::vector<uint8_t> bytes(image.size(), 0);
    uint64_t last = 0;
    image.copyAllocated(
        batch, [&](double f) { if (fractions) fractions->push_back(f); }, [] { return false; },
        [&](const uint8_t* data, uint64_t length, uint64_t offset) {
            EXPECT_GE(offset, last) << "increasing offsets";
            EXPECT_LE(length, std::max<uint64_t>(batch, image.clusterSize()));
            EXPECT_LE(offset + length, bytes.size());
            std::copy(data, data + length, bytes.begin() + ptrdiff_t(offset));
            last = offset + length;
        });
    return bytes;
}

TEST(QCOW2Image, ReadsTheCheckersImagesAsItsOwnRawOutput) {
    REQUIRE_QEMU_IMG();
    ScratchFolder folder;
    const std::string source = folder.path("source.raw");
    makeSource(source, 12 * MiB + 512);
    const struct {
        const char* name;
        std::string options;
        bool snapshots;
    } cases[] = {
        {"version 3", "-o compat=1.1,cluster_size=64k", false},
        {"version 2", "-o compat=0.10,cluster_size=64k", false},
        {"version 3 compressed", "-c -o compat=1.1,cluster_size=64k", false},
        {"version 2 compressed", "-c -o compat=0.10,cluster_size=4k", false},
        {"512-byte clusters", "-o cluster_size=512", false},
        {"2 MiB clusters compressed", "-c -o cluster_size=2M", false},
        {"version 3 with snapshots", "-c -o compat=1.1,cluster_size=64k", true},
        {"version 2 with snapshots", "-o compat=0.10,cluster_size=64k", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder.path("image" + std::to_string(n) + ".qcow2");
        const std::string expected = folder.path("expected" + std::to_string(n++) + ".raw");
        auto made = test::run("qemu-img convert -f raw -O qcow2 " + c.options + " " + source + " " + image);
        ASSERT_EQ(made.status, 0) << made.output;
        if (c.snapshots) {
            ASSERT_EQ(test::run("qemu-img snapshot -c first " + image).status, 0);
            made = test::run("qemu-io -f qcow2 -c 'write -P 0x33 64k 200k' -c 'write -z 3M 1M' " + image);
            ASSERT_EQ(made.status, 0) << made.output;
            ASSERT_EQ(test::run("qemu-img snapshot -c 'zweite Stufe ü' " + image).status, 0);
            ASSERT_EQ(test::run("qemu-io -f qcow2 -c 'write -P 0x44 5M 10k' " + image).status, 0);
        }
        made = test::run("qemu-img convert -f qcow2 -O raw " + image + " " + expected);
        ASSERT_EQ(made.status, 0) << made.output;

        QCOW2Image reader(image);
        EXPECT_EQ(reader.size(), 12 * MiB + 512);
        const auto want = test::readFile(expected, 0, reader.size());
        EXPECT_TRUE(readAll(reader) == want);
        std::vector<double> fractions;
        EXPECT_TRUE(streamAll(reader, 256 * KiB, &fractions) == want);
        EXPECT_TRUE(streamAll(reader, 1, nullptr) == want) << "one cluster per batch";
        ASSERT_FALSE(fractions.empty());
        EXPECT_EQ(fractions.back(), 1.0);
        EXPECT_GT(reader.allocatedBytes(), 0u);
        EXPECT_LE(reader.allocatedBytes(), reader.size());
        if (c.snapshots)
            EXPECT_EQ(reader.snapshotNames(), (std::vector<std::string>{"first", "zweite Stufe ü"}));
        else
            EXPECT_TRUE(reader.snapshotNames().empty());
    }
}

// Images built byte by byte: a 1 MiB disk with 64 KiB clusters, L1 at 64 KiB, one L2 table at
// 128 KiB whose first entry names a data cluster at 192 KiB.
class QCOW2ImageHeader : public ::testing::Test {
protected:
    static constexpr uint64_t C = 64 * KiB;
    void SetUp() override {
        path = folder.path("image.qcow2");
        header.assign(112, 0);
        test::putBE(header, 0, 0x514649FB, 4);
        test::putBE(header, 4, 3, 4);
        test::putBE(header, 20, 16, 4);
        test::putBE(header, 24, MiB, 8);
        test::putBE(header, 36, 1, 4);
        test::putBE(header, 40, C, 8);
        test::putBE(header, 96, 4, 4);
        test::putBE(header, 100, 104, 4);
    }
    void write(uint64_t l2Entry = (3 * C) | 1ull << 63) {
        std::vector<uint8_t> file(4 * C, 0);
        std::copy(header.begin(), header.end(), file.begin());
        std::vector<uint8_t> entry(8);
        test::putBE(entry, 0, 2 * C | 1ull << 63, 8);
        std::copy(entry.begin(), entry.end(), file.begin() + ptrdiff_t(C));
        test::putBE(entry, 0, l2Entry, 8);
        std::copy(entry.begin(), entry.end(), file.begin() + ptrdiff_t(2 * C));
        std::fill(file.begin() + ptrdiff_t(3 * C), file.end(), 0x5D);
        test::writeFile(path, 0, file);
    }
    ScratchFolder folder;
    std::string path;
    std::vector<uint8_t> header;
};

TEST_F(QCOW2ImageHeader, RefusalsSayWhatIsWrong) {
    const struct {
        const char* name;
        size_t offset;
        uint64_t value;
        int width;
        std::string description;
    } cases[] = {
        {"a good image", 0, 0x514649FB, 4, "opened"},
        {"magic", 0, 0x514649FA, 4, "not a qcow2 disk"},
        {"version 4", 4, 4, 4, "a qcow2 disk with version 4"},
        {"backing file", 8, 512, 8, "a qcow2 disk with a backing file"},
        {"cluster bits 22", 20, 22, 4, "a qcow2 disk with clusters of 2^22 bytes"},
        {"cluster bits 8", 20, 8, 4, "a qcow2 disk with clusters of 2^8 bytes"},
        {"encrypted", 32, 1, 4, "an encrypted qcow2 disk"},
        {"dirty", 72, 1, 8, "opened"},
        {"corrupt", 72, 2, 8, "a qcow2 disk marked corrupt"},
        {"external data file", 72, 4, 8, "a qcow2 disk with features 0x4"},
        {"extended L2 and more", 72, 0x1D, 8, "a qcow2 disk with features 0x1D"},
        {"compression bit, short header", 72, 8, 8, "a damaged qcow2 disk"},
        {"size above 2^61", 24, (1ull << 61) + 1, 8, "a damaged qcow2 disk"},
        {"L1 too small", 36, 0, 4, "a damaged qcow2 disk"},
        {"L1 too large", 36, 0x400001, 4, "a damaged qcow2 disk"},
        {"L1 past the file", 40, 4 * C - 4, 8, "a damaged qcow2 disk"},
        {"L1 at 0", 40, 0, 8, "a damaged qcow2 disk"},
        {"L1 inside the header", 40, 512, 8, "a damaged qcow2 disk"},
        {"L1 not on a cluster", 40, C + 8, 8, "a damaged qcow2 disk"},
        {"L1 on the next cluster", 40, 2 * C, 8, "opened"},
        {"snapshot table at 0", 60, 1, 4, "a damaged qcow2 disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        test::putBE(header, c.offset, c.value, c.width);
        std::filesystem::remove(path);
        write();
        EXPECT_EQ(openError(path), c.description);
    }
}

TEST_F(QCOW2ImageHeader, CompressionTypes) {
    const struct {
        uint32_t headerLength;
        uint8_t type;
        std::string description;
    } cases[] = {
        {112, 0, "opened"},
        {112, 1, "a qcow2 disk compressed with zstd"},
        {112, 2, "a qcow2 disk with compression type 2"},
        {104, 0, "a damaged qcow2 disk"},
    };
    for (const auto& c : cases) {
        SetUp();
        test::putBE(header, 72, 8, 8);
        test::putBE(header, 100, c.headerLength, 4);
        header[104] = c.type;
        std::filesystem::remove(path);
        write();
        EXPECT_EQ(openError(path), c.description) << int(c.type);
    }
}

TEST_F(QCOW2ImageHeader, ShortFilesAndEmptyVersionTwoDisks) {
    test::writeFile(path, 0, std::vector<uint8_t>(header.begin(), header.begin() + 71));
    EXPECT_EQ(openError(path), "not a qcow2 disk");
    std::filesystem::remove(path);
    std::vector<uint8_t> empty(72, 0);
    test::putBE(empty, 0, 0x514649FB, 4);
    test::putBE(empty, 4, 2, 4);
    test::putBE(empty, 20, 16, 4);
    test::writeFile(path, 0, empty);
    QCOW2Image image(path);
    EXPECT_EQ(image.size(), 0u);
    EXPECT_EQ(image.allocatedBytes(), 0u);
    image.read(nullptr, 0, 0);
}

TEST_F(QCOW2ImageHeader, TheReadsAsZeroBitCountsOnlyInVersionThree) {
    for (uint32_t version : {3u, 2u}) {
        SetUp();
        test::putBE(header, 4, version, 4);
        std::filesystem::remove(path);
        write(3 * C | 1);
        QCOW2Image image(path);
        std::vector<uint8_t> bytes(16);
        image.read(bytes.data(), 16, 0);
        EXPECT_EQ(bytes, std::vector<uint8_t>(16, version == 3 ? 0 : 0x5D)) << version;
    }
}

TEST_F(QCOW2ImageHeader, ReadsStopExactlyAtTheEnd) {
    write();
    QCOW2Image image(path);
    std::vector<uint8_t> bytes(C + 1);
    EXPECT_NO_THROW(image.read(bytes.data(), C, MiB - C));
    EXPECT_THROW(image.read(bytes.data(), C + 1, MiB - C), QCOW2ImageError);
    EXPECT_THROW(image.read(bytes.data(), 1, UINT64_MAX), QCOW2ImageError);
}

TEST_F(QCOW2ImageHeader, DamagedEntriesAreRefusedWhenRead) {
    const struct {
        const char* name;
        uint64_t entry;
    } cases[] = {{"unaligned", 3 * C + 512}, {"past the file", 64 * C}, {"compressed past the file", 1ull << 62 | 64 * C}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        write(c.entry);
        QCOW2Image image(path);
        std::vector<uint8_t> bytes(16);
        try {
            image.read(bytes.data(), 16, 0);
            FAIL();
        } catch (const QCOW2ImageError& error) {
            EXPECT_EQ(error.kind(), QCOW2ImageError::Kind::damaged);
        }
    }
}

std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& input) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(input.size() + 1024);
    stream.next_in = const_cast<uint8_t*>(input.data());
    stream.avail_in = uInt(input.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST_F(QCOW2ImageHeader, CompressedClustersMustInflateToAWholeCluster) {
    // With 64 KiB clusters the descriptor has 8 sector bits above bit 54.
    for (uint64_t length : {C, C - 1}) {
        SCOPED_TRACE(length);
        std::filesystem::remove(path);
        const auto stream = rawDeflate(std::vector<uint8_t>(length, 0x61));
        const uint64_t host = 3 * C + 100;
        const uint64_t sectors = (100 + stream.size() + 511) / 512 - 1;
        write(1ull << 62 | sectors << 54 | host);
        test::writeFile(path, host, stream);
        QCOW2Image image(path);
        std::vector<uint8_t> bytes(C);
        if (length == C) {
            image.read(bytes.data(), C, 0);
            EXPECT_EQ(bytes, std::vector<uint8_t>(C, 0x61));
        } else {
            EXPECT_THROW(image.read(bytes.data(), C, 0), QCOW2ImageError);
        }
    }
}

TEST_F(QCOW2ImageHeader, AllocatedZeroClustersAreNeverStreamed) {
    write();
    test::writeFile(path, 3 * C, std::vector<uint8_t>(C, 0));
    QCOW2Image image(path);
    EXPECT_EQ(image.allocatedBytes(), C);
    int writes = 0;
    std::vector<double> fractions;
    image.copyAllocated(MiB, [&](double f) { fractions.push_back(f); }, {}, [&](auto, auto, auto) { ++writes; });
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_THROW(image.copyAllocated(MiB, {}, [] { return true; }, [](auto, auto, auto) {}), CancellationError);
}

TEST_F(QCOW2ImageHeader, SnapshotNamesOnlyWhenThereAreSnapshots) {
    test::putBE(header, 64, 0xFFFFFFFFFFull, 8);  // garbage offset, but no snapshots
    write();
    EXPECT_TRUE(QCOW2Image(path).snapshotNames().empty());
    // One snapshot with an invalid UTF-8 byte in its name, and extra data before the identifier.
    test::putBE(header, 60, 1, 4);
    test::putBE(header, 64, 3 * C, 8);
    write();
    std::vector<uint8_t> entry(40, 0);
    test::putBE(entry, 12, 2, 2);   // identifier length
    test::putBE(entry, 14, 4, 2);   // name length
    test::putBE(entry, 36, 16, 4);  // extra data
    entry.resize(40 + 16, 0);
    for (int b : {0x31, 0x37, 0x61, 0xFF, 0x62, 0x63}) entry.push_back(uint8_t(b));  // "17", then "a", 0xFF, "bc"
    test::writeFile(path, 3 * C, entry);
    EXPECT_EQ(QCOW2Image(path).snapshotNames(), std::vector<std::string>{"a\xEF\xBF\xBD" "bc"});
}

TEST(ByteOrder, ReadersRefuseOffsetsThatLeaveTooFewBytes) {
    const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(brisel::readBE<uint32_t>(bytes, 5), 0x06070809u);
    EXPECT_EQ(brisel::readBE<uint64_t>(bytes, 1), 0x0203040506070809ull);
    EXPECT_EQ(brisel::readLE<uint16_t>(bytes, 7), 0x0908u);
    EXPECT_EQ(brisel::readLE<uint64_t>(bytes, 0), 0x0807060504030201ull);
    EXPECT_EQ(brisel::readBE<uint32_t>(bytes, 6), std::nullopt);
    EXPECT_EQ(brisel::readBE<uint64_t>(bytes, 2), std::nullopt);
    EXPECT_EQ(brisel::readLE<uint16_t>(bytes, 8), std::nullopt);
    EXPECT_EQ(brisel::readBE<uint64_t>(bytes, uint64_t(-1)), std::nullopt);
    EXPECT_EQ(brisel::readBE<uint32_t>(bytes, uint64_t(INT64_MAX)), std::nullopt);
}

TEST(ByteOrder, StoresAreTheReadersInverse) {
    uint8_t big[8] = {}, little[8] = {};
    brisel::storeBE<uint64_t>(big, 0x0102030405060708ull);
    brisel::storeLE<uint32_t>(little, 0xA1B2C3D4u);
    EXPECT_EQ(std::vector<uint8_t>(big, big + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::vector<uint8_t>(little, little + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(brisel::loadBE<uint64_t>(big), 0x0102030405060708ull);
    EXPECT_EQ(brisel::loadLE<uint32_t>(little), 0xA1B2C3D4u);
    EXPECT_EQ(brisel::loadBE<uint16_t>(big + 6), 0x0708u);
}

}  // namespace
}  // namespace korvane
