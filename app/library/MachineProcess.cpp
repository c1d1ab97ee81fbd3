#include "app/library/MachineProcess.h"

#include "app/library/MachineLocation.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

extern char** environ;

namespace brisel {

namespace {

int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int number) { return int(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0)); }

}  // namespace

MachineProcess::~MachineProcess() {
    if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<MachineProcess> MachineProcess::open(pid_t pid) {
    if (pid <= 0) return nullptr;
    int fd = pidfdOpen(pid);
    if (fd < 0) return nullptr;
    return std::shared_ptr<MachineProcess>(new MachineProcess(pid, fd));
}

std::shared_ptr<MachineProcess> MachineProcess::adopt(pid_t pid, const fs::path& bundle) {
    auto process = open(pid);
    if (!process) return nullptr;
    // Read what the process runs after holding it: if the number was reused before the pidfd was
    // taken, the process we hold is the one these files describe.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || process->isTerminated()) return nullptr;
    if (!isMachineCommandLine(parseCommandLine(bytes), program, bundle)) return nullptr;
    return process;
}

bool MachineProcess::isTerminated() const {
    pollfd entry{m_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR));
}

bool MachineProcess::signal(int number) const { return pidfdSignal(m_fd, number) == 0; }

void MachineProcess::reap() const {
    if (!m_child) return;
    siginfo_t info{};
    ::waitid(P_PIDFD, id_t(m_fd), &info, WEXITED | WNOHANG);
}

namespace {
fs::path& programOverride() {
    static fs::path path;
    return path;
}
}  // namespace

fs::path machineProgramPath() {
    if (!programOverride().empty()) return programOverride();
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    fs::path macOS = executable.parent_path();
    fs::path contents = macOS.parent_path();
    if (macOS.filename() == "MacOS" && contents.filename() == "Contents") {
        return contents / "Helpers/BriselMachine.app/Contents/MacOS/BriselMachine";
    }
    return macOS / "BriselMachine";
}

void setMachineProgramPath(fs::path path) { programOverride() = std::move(path); }

std::shared_ptr<MachineProcess> startMachineProgram(const std::vector<std::string>& arguments) {
    fs::path program = machineProgramPath();
    std::vector<std::string> words = {program.filename().string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int result = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "start " + program.string());
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        int code = errno;
        throw std::system_error(code, std::generic_category(), "hold " + program.string());
    }
    auto process = std::shared_ptr<MachineProcess>(new MachineProcess(pid, fd));
    process->m_child = true;
    return process;
}

std::vector<std::string> parseCommandLine(std::span<const uint8_t> bytes) {
    std::vector<std::string> arguments;
    std::string current;
    for (uint8_t byte : bytes) {
        if (byte == 0) {
            arguments.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(char(byte));
        }
    }
    if (!current.empty()) arguments.push_back(std::move(current));
    return arguments;
}

bool isMachineCommandLine(const std::vector<std::string>& arguments, const fs::path& program, const fs::path& bundle) {
    if (program.filename() != "BriselMachine") return false;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--machine") return !arguments[i + 1].empty() && standardized(arguments[i + 1]) == standardized(bundle);
    }
    return false;
}

void fuzzCommandLine(std::span<const uint8_t> input) {
    auto arguments = parseCommandLine(input);
    (void)isMachineCommandLine(arguments, "/x/BriselMachine", "/library/A.brisel");
}

}  // namespace brisel
