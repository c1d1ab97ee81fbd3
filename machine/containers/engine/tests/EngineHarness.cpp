#include "machine/containers/engine/tests/EngineHarness.h"

#include "machine/containers/api/DockerHTTPServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

int freeLoopbackPort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

LoopbackRegistry::LoopbackRegistry(const fs::path& folder, const std::string& user, const std::string& password,
                                   SignIn signIn)
    : m_user(user), m_password(password) {
    fs::create_directories(folder / "storage");
    m_host = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    std::string config = "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                         (folder / "storage").string() + "\n  delete:\n    enabled: true\nhttp:\n  addr: " + m_host + "\n";
    if (!user.empty() && signIn == SignIn::bearer) {
        std::string script = std::string(BRISEL_ENGINE_TESTS_FOLDER) + "/token_server.py";
        fs::create_directories(folder / "token");
        if (run("/usr/bin/python3 " + script + " cert " + (folder / "token").string()).status != 0) return;
        int port = freeLoopbackPort();
        m_tokenPid = ::fork();
        if (m_tokenPid == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", std::to_string(port).c_str(), (folder / "token").c_str(),
                     user.c_str(), password.c_str(), nullptr);
            ::_exit(127);
        }
        config += "auth:\n  token:\n    realm: http://127.0.0.1:" + std::to_string(port) +
                  "/token\n    service: brisel-registry\n    issuer: brisel-test-issuer\n    rootcertbundle: " +
                  (folder / "token" / "cert.pem").string() + "\n";
        for (int i = 0; i < 250 && run("curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/token").status != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (!user.empty()) {
        auto made = run("htpasswd -Bbn '" + user + "' '" + password + "' > '" + (folder / "htpasswd").string() + "'");
        if (made.status != 0) return;
        config += "auth:\n  htpasswd:\n    realm: brisel-test\n    path: " + (folder / "htpasswd").string() + "\n";
    }
    {
        std::ofstream out(folder / "config.yml");
        out << config;
    }
    std::string configPath = (folder / "config.yml").string();
    std::string logPath = (folder / "registry.log").string();
    m_pid = ::fork();
    if (m_pid == 0) {
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("docker-registry", "docker-registry", "serve", configPath.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 500 && !m_ready; ++i) {
        m_ready = run("curl -s -o /dev/null http://" + m_host + "/v2/").status == 0;
        if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LoopbackRegistry::~LoopbackRegistry() {
    for (pid_t pid : {m_pid, m_tokenPid}) {
        if (pid <= 0) continue;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string LoopbackRegistry::push(const std::string& repository, const std::string& tag, bool index, const std::string& extra) {
    // The fixture's busybox is the static one when setup unpacked it: containers run it without libraries.
    std::string command = std::string("BRISEL_STATIC_BUSYBOX='") + BRISEL_STATIC_BUSYBOX_PATH + "' /usr/bin/python3 " + BRISEL_ENGINE_TESTS_FOLDER + "/registry_fixture.py push " + m_host + " " +
                          repository + " " + tag + (index ? " --index" : "") + (extra.empty() ? "" : " --extra " + extra);
    if (!m_user.empty()) command += " --user '" + m_user + "' --password '" + m_password + "'";
    auto result = run(command);
    return result.status == 0 ? result.output : "";
}

}  // namespace brisel::containers::testing
