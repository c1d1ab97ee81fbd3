#include "foundation/AtomicFile.h"

#include "foundation/FoundationError.h"
#include "foundation/tests/TestSupport.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

using testing::TemporaryFolder;

size_t entriesIn(const std::filesystem::path& folder) {
    return size_t(std::distance(std::filesystem::directory_iterator(folder), {}));
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(AtomicFile, ReplacesContentsWithExactModeAndNoLeftovers) {
    TemporaryFolder folder;
    const auto path = folder / "settings.json";
    const mode_t saved = ::umask(0077);  // would turn 0644 into 0600 if the umask applied
    writeFileAtomically(path, "first", 0644);
    EXPECT_EQ(modeOf(path), 0644u);
    writeFileAtomically(path, "second, longer", 0600);
    ::umask(saved);
    EXPECT_EQ(testing::readWhole(path), "second, longer");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entriesIn(folder.path()), 1u);
}

// The writer temporaries in `folder`, by name.
std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find(".writing-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A child that writes `path` whole and is stopped half way: its file-size limit cuts the write off,
// and the signal that brings stops it there, its temporary on disk and locked. Continued, the write
// fails and the writer removes its temporary.
pid_t writerStoppedHalfWay(const std::filesystem::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        struct rlimit limit {1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, [](int) { ::raise(SIGSTOP); });
        try {
            writeFileAtomically(path, std::string(size_t(4) << 20, 'x'));
        } catch (const FoundationError&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return -1;
    return child;
}

TEST(AtomicFile, ASweepRemovesOnlyTheTemporariesOfWritersThatAreGone) {
    TemporaryFolder folder;
    const auto path = folder / "config.json";
    writeFileAtomically(path, "old");

    // Two writers killed half way, one still alive (stopped) when the sweep comes.
    for (int i = 0; i < 2; ++i) {
        pid_t dead = writerStoppedHalfWay(path);
        ASSERT_GT(dead, 0);
        ::kill(dead, SIGKILL);
        ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    }
    pid_t live = writerStoppedHalfWay(path);
    ASSERT_GT(live, 0);
    testing::writeWhole(folder / ".config.json.other", "not a writer's");
    ASSERT_EQ(temporariesIn(folder.path()).size(), 3u);

    EXPECT_EQ(sweepStaleTemporaries(folder.path()), 2u);
    ASSERT_EQ(temporariesIn(folder.path()).size(), 1u);

    // The live writer goes on (and fails at its size limit): it removes its own temporary.
    ::kill(live, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(temporariesIn(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(testing::readWhole(path), "old");
    EXPECT_TRUE(std::filesystem::exists(folder / ".config.json.other"));
}

TEST(AtomicFile, WritesEmptyAndBinaryContents) {
    TemporaryFolder folder;
    const std::string binary("a\0b\xff", 4);
    writeFileAtomically(folder / "empty", "");
    writeFileAtomically(folder / "binary", binary);
    EXPECT_EQ(testing::readWhole(folder / "empty"), "");
    EXPECT_EQ(readFileContents(folder / "binary"), binary);
}

TEST(AtomicFile, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TemporaryFolder folder;
    const auto target = folder / "taken";
    std::filesystem::create_directory(target);
    testing::writeWhole(target / "inside", "keep");
    EXPECT_THROW(writeFileAtomically(target, "data"), FoundationError);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(testing::readWhole(target / "inside"), "keep");
    EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(AtomicFile, FailedWriteLeavesOldFileUntouched) {
    // A file-size limit makes write() fail part-way, as a full disk would.
    TemporaryFolder folder;
    const auto path = folder / "state";
    writeFileAtomically(path, "old contents");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            writeFileAtomically(path, std::string(4096, 'x'));
        } catch (const FoundationError& error) {
            ::_exit(error.code() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with EFBIG";
    EXPECT_EQ(testing::readWhole(path), "old contents");
    EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(AtomicFile, MissingFolderIsAClearError) {
    TemporaryFolder folder;
    try {
        writeFileAtomically(folder / "missing" / "file", "x");
        FAIL() << "expected an error";
    } catch (const FoundationError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("file"), std::string::npos);
    }
}

TEST(ReadFileContents, RefusesOversizedMissingAndNonRegularFiles) {
    TemporaryFolder folder;
    testing::writeWhole(folder / "big", std::string(100, 'x'));
    EXPECT_EQ(readFileContents(folder / "big", 100).size(), 100u);
    EXPECT_THROW(readFileContents(folder / "big", 99), FoundationError);
    EXPECT_THROW(readFileContents(folder / "absent"), FoundationError);
    EXPECT_THROW(readFileContents(folder.path()), FoundationError);
}

}
}
