#include "foundation/PrivateFolder.h"

#include "foundation/FoundationError.h"
#include "foundation/tests/TestSupport.h"

#include <sys/stat.h>

namespace brisel {
namespace {

using testing::TemporaryFolder;

struct stat statusOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FoundationError& error) {
        return error.what();
    }
    return "(no failure)";
}

class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(m_root / "run");
        std::filesystem::create_directory(m_root / "tmp");
        places = {::getuid(), m_root / "run", m_root / "tmp"};
    }
    TemporaryFolder m_root;
    PrivateFolderPlaces places{};
    const std::string uid = std::to_string(::getuid());
};

TEST_F(PrivateFolderTest, UsesTheRuntimeFolderWhenTheUserOwnsIt) {
    std::filesystem::create_directory(places.runUser / uid);
    const mode_t saved = ::umask(0);
    const auto folder = privateFolder(places);
    ::umask(saved);
    EXPECT_EQ(folder, places.runUser / uid / "brisel");
    EXPECT_EQ(statusOf(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(privateFolder(places), folder);  // a second call checks and keeps it
}

TEST_F(PrivateFolderTest, FallsBackToTmpWithoutARuntimeFolder) {
    const auto folder = privateFolder(places);
    EXPECT_EQ(folder, places.temporary / ("brisel-" + uid));
    EXPECT_EQ(statusOf(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(statusOf(folder).st_uid, ::getuid());
}

TEST_F(PrivateFolderTest, RuntimeFolderOfAnotherUserIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    std::filesystem::create_directory(places.runUser / uid);
    ASSERT_EQ(::chown((places.runUser / uid).c_str(), 12345, 12345), 0);
    EXPECT_EQ(privateFolder(places), places.temporary / ("brisel-" + uid));
}

TEST_F(PrivateFolderTest, RefusesFoldersThatAreNotPrivate) {
    const auto folder = places.temporary / ("brisel-" + uid);

    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_NE(failureOf([&] { privateFolder(places); }).find("can be used by other users"), std::string::npos);
    EXPECT_EQ(statusOf(folder).st_mode & 07777, 0755u) << "a folder we did not make is not repaired silently";
    std::filesystem::remove(folder);

    std::filesystem::create_directory(m_root / "elsewhere");
    ::chmod((m_root / "elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(m_root / "elsewhere", folder);
    EXPECT_NE(failureOf([&] { privateFolder(places); }).find("is a symbolic link"), std::string::npos);
    std::filesystem::remove(folder);

    testing::writeWhole(folder, "not a folder");
    EXPECT_NE(failureOf([&] { privateFolder(places); }).find("is not a folder"), std::string::npos);
}

TEST_F(PrivateFolderTest, RefusesAFolderAnotherUserMadeFirst) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a folder for another user";
    const auto folder = places.temporary / ("brisel-" + uid);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_NE(failureOf([&] { privateFolder(places); }).find("belongs to user 12345"), std::string::npos);
}

TEST_F(PrivateFolderTest, ScratchFolderLivesUnderTheCacheFolderOfHome) {
    const auto home = m_root / "home";
    std::filesystem::create_directory(home);
    const auto folder = scratchFolder(::getuid(), home);
    EXPECT_EQ(folder, home / ".cache" / "brisel");
    EXPECT_EQ(statusOf(folder).st_mode & 07777, 0700u);
    EXPECT_THROW(scratchFolder(::getuid(), ""), FoundationError);
    EXPECT_THROW(scratchFolder(::getuid(), "relative/home"), FoundationError);
}

TEST(PrivateFolder, IgnoresTheEnvironment) {
    const auto expected = privateFolder();
    const auto expectedScratch = scratchFolder();
    const char* home = ::getenv("HOME");
    const std::string savedHome = home ? home : "";
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    ::setenv("TMPDIR", "/nonexistent", 1);
    ::setenv("HOME", "/nonexistent", 1);
    ::setenv("XDG_CACHE_HOME", "/nonexistent", 1);
    EXPECT_EQ(privateFolder(), expected);
    EXPECT_EQ(scratchFolder(), expectedScratch);
    const std::string uid = std::to_string(::getuid());
    EXPECT_TRUE(expected == std::filesystem::path("/run/user") / uid / "brisel"
                || expected == std::filesystem::path("/tmp") / ("brisel-" + uid))
        << expected;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
    if (home) ::setenv("HOME", savedHome.c_str(), 1);
}

}
}
