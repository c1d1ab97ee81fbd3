#include "app/shell/HandOff.h"

#include "app/shell/EntryRules.h"
#include "app/shell/LibraryLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace fs = std::filesystem;

namespace brisel {

std::vector<RunningInstance> runningInstances() {
    std::vector<RunningInstance> instances;
    std::error_code error;
    fs::path own = fs::read_symlink("/proc/self/exe", error);
    if (error) return instances;
    pid_t self = ::getpid();
    std::vector<pid_t> pids;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        pid_t pid = 0;
        auto [last, problem] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (problem == std::errc() && last == name.data() + name.size() && pid != self) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        fs::path folder = "/proc/" + std::to_string(pid);
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
        std::error_code unreadable;
        fs::path program = fs::read_symlink(folder / "exe", unreadable);
        if (unreadable || program.filename() != own.filename()) continue;
        instances.push_back({pid, appBundleFolder(program)});
    }
    return instances;
}

std::optional<RunningInstance> chooseInstance(const std::vector<pid_t>& holders, const std::vector<RunningInstance>& running,
                                              const std::optional<fs::path>& ownBundle) {
    for (pid_t holder : holders) {
        auto it = std::find_if(running.begin(), running.end(), [&](const RunningInstance& r) { return r.pid == holder; });
        if (it != running.end()) return *it;
        if (holder != ::getpid()) return RunningInstance{holder, std::nullopt};
    }
    for (const RunningInstance& instance : running) {
        if (instance.bundle == ownBundle) return instance;
    }
    if (!running.empty()) return running.front();
    return std::nullopt;
}

std::string alreadyOpenMessage(std::optional<pid_t> pid) {
    std::string text = "Brisel is already open";
    if (pid) text += " (process " + std::to_string(*pid) + ")";
    return text + " with this library, so this copy quits.\n";
}

HandOff::HandOff(fs::path root, workspace::ActivationEvent event) : m_root(std::move(root)), m_event(std::move(event)) {}

bool HandOff::attempt(std::chrono::milliseconds timeout) {
    std::vector<pid_t> holders = lockHolders(m_root);
    std::erase(holders, ::getpid());
    if (holders.empty()) return false;
    auto instance = chooseInstance(holders, runningInstances(), appBundleFolder());
    if (!instance) return false;
    m_chosen = instance->pid;
    m_delivered = workspace::deliverActivation(instance->pid, m_event, timeout);
    return m_delivered;
}

int HandOff::finish(std::chrono::milliseconds timeout) {
    if (!m_delivered) {
        auto instance = chooseInstance(lockHolders(m_root), runningInstances(), appBundleFolder());
        if (instance) {
            m_chosen = instance->pid;
            m_delivered = workspace::deliverActivation(instance->pid, m_event, timeout);
        }
    }
    std::string message = alreadyOpenMessage(m_chosen);
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    return 0;
}

}  // namespace brisel
