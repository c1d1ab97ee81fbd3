#include "shared/model/LibraryPaths.h"
#include "shared/model/SparseFiles.h"

#include "foundation/AtomicFile.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/Files.h"
#include "platform/files/tests/BtrfsLoopMount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace brisel {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::path(::testing::TempDir()) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A file of `size` bytes holding `data` bytes of 0xAB at each offset of `at`.
void writeSparse(const fs::path& file, uint64_t size, std::initializer_list<uint64_t> at, size_t data) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string bytes(data, '\xAB');
    for (uint64_t offset : at) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(data));
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
}

TEST(LibraryPaths, RootFromTheSettingElseTheDefault) {
    fs::path folder = freshFolder("library-paths-defaults");
    defaults::Store store(folder, "com.dravik.Brisel");
    EXPECT_EQ(LibraryPaths::fromDefaults(store).root, LibraryPaths::defaultRoot());
    EXPECT_EQ(LibraryPaths::defaultRoot().filename(), "Brisel");
    store.set("BriselLibraryRoot", std::string());
    EXPECT_EQ(LibraryPaths::fromDefaults(store).root, LibraryPaths::defaultRoot());
    store.set("BriselLibraryRoot", std::string("/srv/vms"));
    LibraryPaths paths = LibraryPaths::fromDefaults(store);
    EXPECT_EQ(paths.root, fs::path("/srv/vms"));
    EXPECT_EQ(paths.virtualMachines(), fs::path("/srv/vms/Virtual Machines"));
    EXPECT_EQ(paths.libraryFile(), fs::path("/srv/vms/Library.json"));
    EXPECT_FALSE(fs::exists("/srv/vms/Virtual Machines"));  // making the value touches nothing
}

TEST(LibraryPaths, CreateFoldersMakesParentsAndToleratesExisting) {
    fs::path folder = freshFolder("library-paths-create");
    LibraryPaths paths{folder / "a" / "b"};
    paths.createFolders();
    paths.createFolders();
    EXPECT_TRUE(fs::is_directory(paths.virtualMachines()));
    EXPECT_TRUE(fs::is_directory(paths.baseOS()));
    writeFileAtomically(folder / "file", "x");
    EXPECT_THROW((LibraryPaths{folder / "file"}).createFolders(), fs::filesystem_error);
}

TEST(SparseFiles, DataBytesCountsExtentsNotLength) {
    fs::path folder = freshFolder("sparse-data-bytes");
    writeSparse(folder / "disk", 1ull << 30, {0, 512ull << 20}, 1 << 20);
    EXPECT_EQ(SparseFiles::dataBytes(folder / "disk"), 2u << 20);
    fs::create_directories(folder / "sub");
    writeSparse(folder / "sub" / "more", 4 << 20, {0}, 1 << 20);
    fs::create_symlink(folder / "disk", folder / "sub" / "link");  // not followed
    EXPECT_EQ(SparseFiles::dataSize(folder), 3u << 20);
    EXPECT_EQ(SparseFiles::dataBytes(folder / "missing"), 0u);
    EXPECT_EQ(SparseFiles::dataSize(folder / "missing"), 0u);
}

TEST(SparseFiles, CopyFolderKeepsHolesLinksAndReportsProgress) {
    fs::path folder = freshFolder("sparse-copy-folder");
    fs::path source = folder / "a.brisel";
    fs::create_directories(source / "Snapshots" / "one");
    writeSparse(source / "disk.asif", 256ull << 20, {64ull << 20}, 1 << 20);
    writeFileAtomically(source / "Snapshots" / "one" / "snapshot.json", "{}");
    fs::create_symlink("disk.asif", source / "current");
    std::vector<uint64_t> reports;
    SparseFiles::copyFolder(source, folder / "b.brisel", {{}, [&](uint64_t copied) { reports.push_back(copied); }});
    EXPECT_EQ(fs::file_size(folder / "b.brisel" / "disk.asif"), 256ull << 20);
    EXPECT_EQ(SparseFiles::dataBytes(folder / "b.brisel" / "disk.asif"), 1u << 20);
    EXPECT_EQ(fs::read_symlink(folder / "b.brisel" / "current"), fs::path("disk.asif"));
    EXPECT_EQ(readFileContents(folder / "b.brisel" / "Snapshots" / "one" / "snapshot.json"), "{}");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (1u << 20) + 2);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    SparseFiles::syncTree(folder / "b.brisel");
}

TEST(SparseFiles, CopyFolderRefusesAnExistingTargetAMissingSourceAndStopsWhenCancelled) {
    fs::path folder = freshFolder("sparse-copy-errors");
    fs::create_directories(folder / "source");
    writeFileAtomically(folder / "source" / "f", "x");
    fs::create_directories(folder / "exists");
    EXPECT_THROW(SparseFiles::copyFolder(folder / "source", folder / "exists"), std::system_error);
    try {
        SparseFiles::copyFolder(folder / "nothing", folder / "n");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_THROW(SparseFiles::copyFolder(folder / "source", folder / "c", {[] { return true; }, {}}),
                 files::CopyCancelled);
}

TEST(CopyFileCloning, SharesExtentsWhereTheVolumeClones) {
    files::testing::BtrfsLoopMount btrfs;
    if (!btrfs.available()) GTEST_SKIP() << btrfs.reason();
    writeSparse(btrfs.path() / "disk", 8 << 20, {0}, 4 << 20);
    ::sync();
    copyFileCloning(btrfs.path() / "disk", btrfs.path() / "clone");
    ::sync();
    EXPECT_EQ(files::privateSize(btrfs.path() / "clone"), 0u);
    // Across volumes it falls back to a sparse copy that reports its progress.
    fs::path other = freshFolder("clone-across") / "copy";
    uint64_t last = 0;
    CopyProgress progress{{}, [&](uint64_t copied) { last = copied; }};
    copyFileCloning(btrfs.path() / "disk", other, &progress);
    EXPECT_EQ(SparseFiles::dataBytes(other), 4u << 20);
    EXPECT_GT(last, 0u);
}

TEST(CopyFileCloning, CopiesFoldersWhole) {
    fs::path folder = freshFolder("clone-folder");
    fs::create_directories(folder / "a" / "b");
    writeFileAtomically(folder / "a" / "b" / "f", "data");
    copyFileCloning(folder / "a", folder / "c");
    EXPECT_EQ(readFileContents(folder / "c" / "b" / "f"), "data");
    EXPECT_THROW(copyFileCloning(folder / "a" / "b" / "f", folder / "c" / "b" / "f"), std::system_error);
}

}  // namespace
}  // namespace brisel

#include "shared/model/ByteCountText.h"

namespace brisel {
namespace {

TEST(ByteCountText, FileStyleCountsInThousands) {
    const struct { uint64_t bytes; const char* text; } cases[] = {
        {0, "Zero KB"}, {1, "1 byte"}, {999, "999 bytes"}, {1000, "1 KB"}, {999'499, "999 KB"},
        {999'500, "1 MB"}, {50'000'000, "50 MB"}, {1'250'000'000, "1.25 GB"}, {5'000'000'000, "5 GB"},
        {9'500'000'000, "9.5 GB"}, {10'000'000'000, "10 GB"}, {11'073'741'824, "11.07 GB"}, {2'000'000'000'000, "2 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(fileByteCountText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace brisel
