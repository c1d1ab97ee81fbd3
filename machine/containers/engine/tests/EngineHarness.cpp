#include "machine/containers/engine/tests/EngineHarness.h"

#include "machine/containers/api/DockerHTTPServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers::testing {

namespace fs = std::filesystem;

namespace {

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    result.status = decodeStatus(::pclose(pipe));
    return result;
}

ScratchFolder::ScratchFolder(const std::string& name) {
    path = fs::path("/tmp") / ("brisel-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

EngineProcess::EngineProcess(const fs::path& root, const fs::path& socket, std::vector<std::string> extra)
    : m_socket(socket), m_logFile(root.string() + ".out") {
    std::vector<std::string> arguments = {BRISEL_MACHINE_PROGRAM, "--containers", "--root", root.string()};
    if (!socket.empty()) {
        arguments.push_back("--socket");
        arguments.push_back(socket.string());
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    m_pid = ::fork();
    if (m_pid == 0) {
        int out = ::open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        if (answering()) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = decodeStatus(status);
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

EngineProcess::~EngineProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 250 && m_pid > 0; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::error_code ignored;
    fs::remove(m_logFile, ignored);
}

bool EngineProcess::answering() const {
    return !m_socket.empty() && DockerHTTPServer::isAnswering(m_socket.string());
}

int EngineProcess::wait() {
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = decodeStatus(status);
        m_pid = -1;
    }
    return m_status;
}

void EngineProcess::signal(int number) const {
    if (m_pid > 0) ::kill(m_pid, number);
}

std::string EngineProcess::log() const {
    std::ifstream in(m_logFile);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string EngineProcess::docker(const std::string& arguments) const {
    return "docker -H unix://" + m_socket.string() + " " + arguments;
}

}  // namespace brisel::containers::testing
