// The system pasteboard against the real X clipboard of a private Xvfb server, checked with xclip.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pasteboard/Pasteboard.h"

extern char** environ;

namespace pasteboard {
namespace {

pid_t spawn(const std::vector<std::string>& arguments, int output = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Runs a program while Qt's events run (our process serves the selection xclip reads); its output.
std::optional<std::string> run(const std::vector<std::string>& arguments) {
    char name[] = "/tmp/pasteboard-out-XXXXXX";
    int file = ::mkstemp(name);
    pid_t child = spawn(arguments, file);
    ::close(file);
    if (child < 0) return std::nullopt;
    int status = 0;
    for (int i = 0; i < 5000; ++i) {
        QCoreApplication::processEvents();
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(name);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

class XClipboard : public ::testing::Test {
protected:
    static inline pid_t server = -1;
    static inline std::unique_ptr<QGuiApplication> application;

    static void SetUpTestSuite() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xclip", X_OK) != 0) return;
        std::string display = ":" + std::to_string(150 + ::getpid() % 500);
        server = spawn({"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        std::string lock = "/tmp/.X11-unix/X" + display.substr(1);
        for (int i = 0; i < 500 && !std::filesystem::exists(lock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "pasteboard-tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QGuiApplication>(argc, argv);
    }
    static void TearDownTestSuite() {
        application.reset();
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
    void SetUp() override {
        if (!application) GTEST_SKIP() << "needs Xvfb and xclip (scripts/packages)";
    }
};

TEST_F(XClipboard, WhatWeSetXclipReadsWithTheConcealedHint) {
    auto board = systemPasteboard();
    int64_t before = board->changeCount();
    board->setItems({Item{{std::string(Type::text), {'p', 'w', '1'}}, {std::string(Type::concealed), {}}}});
    EXPECT_GT(board->changeCount(), before);
    EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}), "pw1");
    EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "x-kde-passwordManagerHint"}), "secret");
    EXPECT_TRUE(board->holdsConcealed());

    board->setFiles({"/tmp/a b.txt"});
    auto list = run({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"});
    ASSERT_TRUE(list);
    EXPECT_NE(list->find("file:///tmp/a%20b.txt"), std::string::npos);
}

TEST_F(XClipboard, WhatXclipSetsMovesTheCountAndReads) {
    auto board = systemPasteboard();
    int64_t before = board->changeCount();
    char name[] = "/tmp/pasteboard-in-XXXXXX";
    int file = ::mkstemp(name);
    ::write(file, "from xclip", 10);
    ::close(file);
    ASSERT_TRUE(run({"xclip", "-i", "-selection", "clipboard", name}));
    ::unlink(name);
    for (int i = 0; i < 2000 && board->changeCount() == before; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(board->changeCount(), before);
    EXPECT_EQ(board->text(), "from xclip");
    EXPECT_FALSE(board->holdsConcealed());
}

}  // namespace
}  // namespace pasteboard
