#include "machine/containers/api/EngineLog.h"

#include "foundation/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const char* name) {
    fs::path folder = fs::temp_directory_path() / ("brisel-enginelog-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    return folder;
}

// The log takes over descriptors 1 and 2: it runs in a child so that the test's output stays put.
void startInChild(const fs::path& log) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        startEngineLog(log);
        std::printf("after the start\n");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
}

TEST(EngineLog, RotatedNames) {
    EXPECT_EQ(rotatedLogName("/a/engine.log"), fs::path("/a/engine.1.log"));
    EXPECT_EQ(rotatedLogName("/a/Containers.log"), fs::path("/a/Containers.1.log"));
    EXPECT_EQ(rotatedLogName("/a/log"), fs::path("/a/log.1"));
}

TEST(EngineLog, FirstStartMakesFolderAndStartLine) {
    fs::path folder = freshFolder("first");
    fs::path log = folder / "Logs" / "engine.log";
    startInChild(log);
    std::string text = readFileContents(log);
    EXPECT_NE(text.find("Z Brisel's container engine starting, pid "), std::string::npos) << text;
    EXPECT_EQ(text.find("Brisel's"), 25u) << text;  // the time comes first
    EXPECT_NE(text.find("after the start\n"), std::string::npos);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(folder);
}

TEST(EngineLog, RotatesOnlyPastTheLimit) {
    const struct {
        const char* name;
        uintmax_t size;
        bool rotated;
    } cases[] = {{"at the limit", engineLogLimit, false}, {"past it", engineLogLimit + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = freshFolder(c.name[0] == 'a' ? "at" : "past");
        fs::create_directories(folder);
        fs::path log = folder / "engine.log";
        writeFileAtomically(log, std::string(c.size, 'x'), 0600);
        writeFileAtomically(folder / "engine.1.log", "older rotation", 0600);
        startInChild(log);
        EXPECT_EQ(fs::file_size(folder / "engine.1.log") == c.size, c.rotated);
        EXPECT_EQ(fs::file_size(log) > c.size, !c.rotated);
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace brisel::containers
