#include "machine/app/MachineLog.h"

#include "foundation/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A descriptor on /dev/null standing in for a process's standard error.
struct NullDescriptor {
    NullDescriptor() : fd(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~NullDescriptor() { close(fd); }
    int fd;
};

TEST(MachineLog, NamesAndStartLine) {
    EXPECT_EQ(MachineLog::fileName("Windows 11/ARM"), "Windows 11-ARM.log");
    EXPECT_EQ(MachineLog::oldFileName("a/b/c"), "a-b-c.old.log");
    Date when = *parseISO8601("2026-12-18T05:01:02Z");
    EXPECT_EQ(MachineLog::startLine(when, 4242), "\n--- 2026-12-18T05:01:02Z BriselMachine 4242\n");
}

TEST(MachineLog, OnlyTheNullDeviceIsNull) {
    NullDescriptor null;
    EXPECT_TRUE(MachineLog::isNullDevice(null.fd));
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    EXPECT_FALSE(MachineLog::isNullDevice(pipes[1]));
    EXPECT_FALSE(MachineLog::isNullDevice(-1));
    close(pipes[0]);
    close(pipes[1]);
}

TEST(MachineLog, TwoStartsAppendTwoStartLinesAndTheDescriptorWritesThere) {
    testing::TemporaryFolder folder;
    const fs::path logs = folder.path() / "Library" / "Logs" / "Brisel";
    for (int run = 0; run < 2; ++run) {
        NullDescriptor standardError;
        MachineLog::open("Dev/Box", logs, standardError.fd);
        std::string line = "run " + std::to_string(run) + "\n";
        ASSERT_EQ(write(standardError.fd, line.data(), line.size()), ssize_t(line.size()));
        EXPECT_FALSE(MachineLog::isNullDevice(standardError.fd));
    }
    std::string text = contents(logs / "Dev-Box.log");
    const std::string prefix = "\n--- ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    size_t second = text.find(prefix, 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.find("BriselMachine " + std::to_string(getpid()) + "\nrun 0\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 6), "run 1\n");
}

TEST(MachineLog, ALogPastTheLimitIsMovedAsideAtTheNextStart) {
    const struct {
        const char* name;
        uint64_t size;
        bool moved;
    } cases[] = {
        {"exactly the limit stays", MachineLog::sizeLimit, false},
        {"one byte more moves", MachineLog::sizeLimit + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder folder;
        const fs::path log = folder.path() / "Box.log";
        const fs::path old = folder.path() / "Box.old.log";
        {
            std::ofstream(old) << "previous old log";
            std::ofstream file(log);
            file << 'x';
        }
        fs::resize_file(log, c.size);
        NullDescriptor standardError;
        MachineLog::open("Box", folder.path(), standardError.fd);
        if (c.moved) {
            EXPECT_EQ(fs::file_size(old), c.size);
            EXPECT_EQ(contents(log).substr(0, 5), "\n--- ");
            EXPECT_LT(fs::file_size(log), 100u);
        } else {
            EXPECT_EQ(contents(old), "previous old log");
            EXPECT_GT(fs::file_size(log), c.size);
        }
    }
}

TEST(MachineLog, AnUnopenableLogLeavesTheDescriptorAlone) {
    testing::TemporaryFolder folder;
    fs::create_directories(folder.path() / "Box.log");  // a folder where the file would be
    NullDescriptor standardError;
    MachineLog::open("Box", folder.path(), standardError.fd);
    EXPECT_TRUE(MachineLog::isNullDevice(standardError.fd));
}

}  // namespace
}  // namespace brisel
