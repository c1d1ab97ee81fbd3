#include "platform/files/Files.h"
#include "platform/files/tests/BtrfsLoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace files {
namespace {

namespace fs = std::filesystem;

class Scratch {
public:
    explicit Scratch(const fs::path& parent = fs::temp_directory_path()) {
        std::string pattern = (parent / "brisel-files-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

// A file with 1 MiB of data, a 64 MiB hole and 1 MiB of data.
void writeHoleyFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, 'a');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
    std::fill(block.begin(), block.end(), 'z');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 65 << 20), ssize_t(block.size()));
    ::close(fd);
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Files, SparseCopyKeepsHolesModeAndContent) {
    Scratch scratch;
    fs::path source = scratch.path / "disk.img", copy = scratch.path / "copy.img";
    writeHoleyFile(source);
    uint64_t lastProgress = 0;
    copySparse(source, copy, {[&](uint64_t copied) { lastProgress = copied; }, nullptr});
    EXPECT_EQ(lastProgress, fs::file_size(source));
    EXPECT_EQ(fs::file_size(copy), fs::file_size(source));
    EXPECT_EQ(contents(copy), contents(source));
    EXPECT_LT(*allocatedSize(copy), 8u << 20);  // the hole stayed a hole
    EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());
    // ext4 shares nothing: the private size is the allocated size.
    EXPECT_EQ(privateSize(copy), allocatedSize(copy));
}

TEST(Files, CancelledCopyLeavesNothing) {
    Scratch scratch;
    fs::path source = scratch.path / "disk.img", copy = scratch.path / "copy.img";
    writeHoleyFile(source);
    int asked = 0;
    EXPECT_THROW(copySparse(source, copy, {nullptr, [&] { return ++asked > 1; }}), CopyCancelled);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_THROW(copySparse(scratch.path / "missing", copy), std::system_error);
    EXPECT_FALSE(fs::exists(copy));
    writeHoleyFile(copy);
    EXPECT_THROW(copySparse(source, copy), std::system_error);  // never over an existing file
}

TEST(Files, CloneOnAVolumeWithoutClonesAsksForACopy) {
    Scratch scratch;
    fs::path source = scratch.path / "a", clone = scratch.path / "b";
    writeHoleyFile(source);
    if (volumeClones(scratch.path) == true) GTEST_SKIP() << "the temporary folder's volume clones files";
    try {
        cloneFile(source, clone);
        ADD_FAILURE() << "cloned on a volume that does not clone";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(cloneUnsupported(error.code().value())) << error.what();
    }
    EXPECT_FALSE(fs::exists(clone));
    // A symbolic link is recreated as a link, not followed.
    fs::create_symlink("a", scratch.path / "link");
    cloneFile(scratch.path / "link", scratch.path / "link2");
    EXPECT_TRUE(fs::is_symlink(scratch.path / "link2"));
    EXPECT_EQ(fs::read_symlink(scratch.path / "link2"), "a");
}

TEST(Files, VolumeFacts) {
    EXPECT_EQ(volumeClones("/proc"), std::nullopt);
    EXPECT_EQ(volumeClones("/dev/shm"), false);
    EXPECT_EQ(volumeClones("/no/such/place"), std::nullopt);
    EXPECT_GT(volumeAvailableSpace(fs::temp_directory_path()).value_or(0), 0u);
    EXPECT_EQ(volumeAvailableSpace("/no/such/place"), std::nullopt);
    EXPECT_EQ(volumeName("/dev/shm/x"), "shm");
    EXPECT_EQ(privateSize("/no/such/file"), std::nullopt);
}

TEST(Files, BtrfsClonesShareTheirExtents) {
    testing::BtrfsLoopMount volume;
    if (!volume.available()) GTEST_SKIP() << volume.reason();
    fs::path source = volume.path() / "disk.img", clone = volume.path() / "clone.img";
    writeHoleyFile(source);
    ::sync();
    EXPECT_EQ(volumeClones(volume.path()), true);
    EXPECT_EQ(volumeName(volume.path() / "disk.img"), "mnt");
    EXPECT_GE(privateSize(source).value_or(0), 2u << 20);
    cloneFile(source, clone);
    EXPECT_EQ(contents(clone), contents(source));
    // Every extent is now shared between the two files: neither owns a byte alone.
    EXPECT_EQ(privateSize(clone), 0u);
    EXPECT_EQ(privateSize(source), 0u);
    // Rewriting the clone's first MiB makes that MiB its own.
    int fd = ::open(clone.c_str(), O_WRONLY);
    std::string block(1 << 20, 'q');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), ssize_t(block.size()));
    ::fsync(fd);
    ::close(fd);
    EXPECT_EQ(privateSize(clone), uint64_t(1 << 20));

    // A folder's files are cloned too.
    fs::create_directories(volume.path() / "Session" / "inner");
    fs::copy_file(source, volume.path() / "Session" / "inner" / "ram.bin");
    ::sync();
    copyItem(volume.path() / "Session", volume.path() / "Session copy");
    ::sync();
    EXPECT_EQ(contents(volume.path() / "Session copy" / "inner" / "ram.bin"), contents(source));
    EXPECT_EQ(privateSize(volume.path() / "Session copy" / "inner" / "ram.bin"), 0u);
}

TEST(Files, FolderCopyKeepsTreeLinksAndHoles) {
    Scratch scratch;
    fs::path tree = scratch.path / "Suspended Session";
    fs::create_directories(tree / "inner");
    writeHoleyFile(tree / "inner" / "ram.bin");
    fs::create_symlink("inner/ram.bin", tree / "link");
    copyItem(tree, scratch.path / "copy");
    EXPECT_EQ(contents(scratch.path / "copy" / "inner" / "ram.bin"), contents(tree / "inner" / "ram.bin"));
    EXPECT_LT(*allocatedSize(scratch.path / "copy" / "inner" / "ram.bin"), 8u << 20);
    EXPECT_EQ(fs::read_symlink(scratch.path / "copy" / "link"), "inner/ram.bin");
    EXPECT_THROW(copyItem(tree, scratch.path / "copy"), std::system_error);  // never over an existing item
}

}  // namespace
}  // namespace files
