#include "platform/workspace/RunningApplications.h"

#include "foundation/FoundationError.h"
#include "foundation/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace workspace {
namespace {

namespace fs = std::filesystem;

TEST(RunningApplications, LiveEntriesInRegistrationOrderAndStaleOnesRemoved) {
    brisel::testing::TemporaryFolder folder;
    RunningApplications apps(folder.path());
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    apps.registerProcess(child, "com.dravik.Brisel", fs::path("/old/Brisel.app"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    apps.registerCurrent("com.dravik.Brisel", fs::path("/Applications/Brisel.app"));
    apps.registerProcess(getppid(), "org.other", std::nullopt);
    EXPECT_EQ(apps.withIdentifier("com.dravik.Brisel"),
              (std::vector<RunningApplication>{{child, "com.dravik.Brisel", fs::path("/old/Brisel.app")},
                                               {getpid(), "com.dravik.Brisel", fs::path("/Applications/Brisel.app")}}));
    EXPECT_EQ(apps.withIdentifier("org.other").at(0).bundleURL, std::nullopt);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(apps.withIdentifier("com.dravik.Brisel").size(), 1u);
    EXPECT_FALSE(fs::exists(folder.path() / (std::to_string(child) + ".app")));

    // A pid now used by another process than the one that registered: its start time differs.
    std::ofstream(folder.path() / (std::to_string(getpid()) + ".app")) << "1\ncom.dravik.Brisel\n/x.app\n";
    EXPECT_TRUE(apps.withIdentifier("com.dravik.Brisel").empty());
    EXPECT_THROW(apps.registerCurrent("a\nb", std::nullopt), brisel::FoundationError);
}

TEST(RunningApplications, OpenStartsTheBundlesProgramWithItsWords) {
    brisel::testing::TemporaryFolder folder;
    const fs::path app = folder.path() / "Brisel.app";
    fs::create_directories(app / "Contents" / "MacOS");
    const fs::path program = app / "Contents" / "MacOS" / "Brisel";
    const fs::path output = folder.path() / "words";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << output.string() << ".tmp' && mv '" << output.string()
                           << ".tmp' '" << output.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    pid_t pid = RunningApplications::open(app, {"--terminal-tab", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"});
    EXPECT_GT(pid, 0);
    for (int i = 0; i < 200 && !fs::exists(output); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string words;
    std::getline(std::ifstream(output), words);
    EXPECT_EQ(words, "--terminal-tab E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_THROW(RunningApplications::open(folder.path() / "Missing.app", {}), brisel::FoundationError);
}

}  // namespace
}  // namespace workspace
