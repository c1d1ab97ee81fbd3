#include "app/installs/MachineImports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

// A child that opens the file with the given flags and waits.
pid_t holdOpen(const fs::path& file, int flags, int ready[2]) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(file.c_str(), flags);
        char byte = fd >= 0 ? 1 : 0;
        (void)::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte = 0;
    (void)::read(ready[0], &byte, 1);
    return child;
}

TEST(MachineImports, FilesHeldByOtherProcesses) {
    fs::path folder = fs::path(::testing::TempDir()) / "files-in-use";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path disk = folder / "disk.hdd", config = folder / "config.pvs";
    std::ofstream(disk) << "disk";
    std::ofstream(config) << "config";
    EXPECT_FALSE(filesInUse({disk}, {config}));
    EXPECT_FALSE(filesInUse({folder / "missing"}, {}));

    // This process's own descriptors never count.
    int own = ::open(disk.c_str(), O_RDWR);
    EXPECT_FALSE(filesInUse({disk}, {disk}));
    ::close(own);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t reader = holdOpen(disk, O_RDONLY, ready);
    EXPECT_TRUE(filesInUse({disk}, {}));
    EXPECT_FALSE(filesInUse({}, {disk}));  // read-only counts only in the first list
    pid_t writer = holdOpen(config, O_WRONLY, ready);
    EXPECT_TRUE(filesInUse({}, {config}));
    for (pid_t child : {reader, writer}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(filesInUse({disk}, {config}));
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace brisel
