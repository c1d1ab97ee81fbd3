#pragma once
// A private Xvfb server and a Qt GUI application on it, for tests of the X clipboard, and a way to
// run xclip while Qt's events run (our process serves the selection xclip reads).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pasteboard::testing {

inline pid_t spawnProgram(const std::vector<std::string>& arguments, int output = -1) {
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

// The program's output when it ends well within five seconds; Qt's events run meanwhile.
inline std::optional<std::string> runWithEvents(const std::vector<std::string>& arguments) {
    char name[] = "/tmp/pasteboard-out-XXXXXX";
    int file = ::mkstemp(name);
    pid_t child = spawnProgram(arguments, file);
    ::close(file);
    int status = -1;
    if (child > 0) {
        for (int i = 0; i < 5000; ++i) {
            QCoreApplication::processEvents();
            if (::waitpid(child, &status, WNOHANG) == child) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ::unlink(name);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

class PrivateXServer {
public:
    // Starts nothing without Xvfb and xclip: `application()` is then empty.
    PrivateXServer() {
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xclip", X_OK) != 0) return;
        std::string display = ":" + std::to_string(150 + ::getpid() % 500);
        m_server = spawnProgram({"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        if (m_server <= 0) return;
        std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "x-clipboard-tests";
        static char* argv[] = {name, nullptr};
        m_application = std::make_unique<QGuiApplication>(argc, argv);
    }
    ~PrivateXServer() {
        m_application.reset();
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
    }
    bool isRunning() const { return m_application != nullptr; }

private:
    pid_t m_server = -1;
    std::unique_ptr<QGuiApplication> m_application;
};

}  // namespace pasteboard::testing
