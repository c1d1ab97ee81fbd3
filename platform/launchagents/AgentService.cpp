#include "platform/launchagents/AgentService.h"

#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>

extern char** environ;

namespace launchagents {

namespace fs = std::filesystem;

namespace {

fs::path defaultUnitFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return fs::path(config) / "systemd" / "user";
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    fs::path home = "/";
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) home = found->pw_dir;
    return home / ".config" / "systemd" / "user";
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string unitQuoted(const std::string& argument) {
    std::string out = "\"";
    for (unsigned char c : argument) {
        if (c < 0x20 || c == 0x7F) throw Failure("A service's command can't hold control characters.");
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // systemd's specifiers
        if (c == '$') out += '$';  // and its variables
        out += char(c);
    }
    return out + "\"";
}

AgentService::AgentService(std::string label, std::vector<std::string> command)
    : unitFolder(defaultUnitFolder()), m_label(std::move(label)), m_command(std::move(command)) {}

bool AgentService::hasServiceManager() const {
    std::filesystem::path folder = runtimeFolder;
    if (folder.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        folder = runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::path("/run/user") / std::to_string(::getuid());
    }
    std::error_code error;
    return std::filesystem::is_socket(folder / "systemd" / "private", error);
}

std::string AgentService::unitText() const {
    std::string exec;
    for (const std::string& argument : m_command) exec += (exec.empty() ? "" : " ") + unitQuoted(argument);
    return "[Unit]\nDescription=" + m_label +
           "\n\n[Service]\nExecStart=" + exec +
           "\n# Restarted when it fails or asks to be (exit 75); a clean exit stays ended.\nRestart=on-failure\nRestartSec=1\n"
           "KillMode=mixed\nTimeoutStopSec=60\n\n[Install]\nWantedBy=default.target\n";
}

AgentService::Result AgentService::run(const std::vector<std::string>& arguments) const {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw Failure(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> all = {systemctl, "--user"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, systemctl.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw Failure("systemctl couldn't be started: " + std::string(std::strerror(spawned)));
    }
    Result result;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        result.output.append(buffer, size_t(count));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = trimmed(result.output);
    return result;
}

Status AgentService::status() const {
    std::error_code error;
    if (!fs::exists(unitFile(), error)) return Status::notFound;
    Result state = run({"is-enabled", m_label + ".service"});
    if (state.output == "enabled" || state.output == "enabled-runtime" || state.output == "linked") return Status::enabled;
    if (state.output == "not-found") return Status::notFound;
    return Status::notRegistered;
}

void AgentService::registerService() const {
    const std::string text = unitText();
    std::error_code error;
    fs::create_directories(unitFolder, error);
    try {
        brisel::writeFileAtomically(unitFile(), text, 0644);
    } catch (const std::exception& failure) {
        throw Failure(failure.what());
    }
    for (const auto& arguments : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", "--now", m_label + ".service"}}) {
        Result result = run(arguments);
        if (result.status != 0)
            throw Failure(result.output.empty() ? "systemctl " + arguments[0] + " exited with " + std::to_string(result.status) : result.output);
    }
}

void AgentService::unregister() const {
    Result result = run({"disable", "--now", m_label + ".service"});
    std::error_code error;
    fs::remove(unitFile(), error);
    run({"daemon-reload"});
    if (result.status != 0 && status() == Status::enabled)
        throw Failure(result.output.empty() ? "systemctl disable exited with " + std::to_string(result.status) : result.output);
}

void AgentService::kickstart() const {
    Result result = run({"restart", m_label + ".service"});
    if (result.status != 0)
        throw Failure(result.output.empty() ? "systemctl restart exited with " + std::to_string(result.status) : result.output);
}

}  // namespace launchagents
