#include "platform/http/tests/TestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace http::testing {

void runShell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status != 0) throw std::runtime_error("set-up command failed: " + command);
}

namespace {
std::filesystem::path makeFolder(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}
}  // namespace

TestServer::TestServer(Scheme scheme) : m_scheme(scheme) {
    m_root = makeFolder("brisel-http-root");
    m_keys = makeFolder("brisel-http-keys");
    std::vector<std::string> arguments = {"python3", BRISEL_HTTP_TEST_SERVER, "--root", m_root.string()};
    if (scheme == Scheme::https) {
        const std::string k = m_keys.string();
        runShell("cd '" + k + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BriselTestCA "
                 "-keyout ca.key -out ca.pem 2>/dev/null >/dev/null && "
                 "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr "
                 "2>/dev/null >/dev/null && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
                 "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                 "-extfile ext.cnf -out server.pem 2>/dev/null >/dev/null");
        arguments.insert(arguments.end(), {"--cert", (m_keys / "server.pem").string(), "--key",
                                           (m_keys / "server.key").string()});
    }
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("python3 could not be started");
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_pid = pid;
    m_input = toChild[1];
    std::string line;
    char c;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fromChild[0]);
    if (!line.starts_with("port ")) throw std::runtime_error("the test server did not start");
    m_port = std::stoi(line.substr(5));
}

TestServer::~TestServer() {
    if (m_input >= 0) ::close(m_input);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
    std::filesystem::remove_all(m_keys, ignored);
}

std::string TestServer::url(const std::string& path) const {
    std::string host = "127.0.0.1";
    return std::string(m_scheme == Scheme::https ? "https://" : "http://") + host + ":" + std::to_string(m_port) +
           (path.starts_with("/") ? path : "/" + path);
}

void TestServer::setScript(const std::vector<std::string>& actions) {
    std::string text = "[";
    for (size_t i = 0; i < actions.size(); ++i) text += (i ? "," : "") + actions[i];
    text += "]";
    std::ofstream(m_root / ".script.new") << text;
    std::filesystem::rename(m_root / ".script.new", m_root / ".script");
}

std::vector<std::string> TestServer::requests() const {
    std::ifstream in(m_root / ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void TestServer::writeFile(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path path = m_root / std::filesystem::path(name).relative_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace http::testing
