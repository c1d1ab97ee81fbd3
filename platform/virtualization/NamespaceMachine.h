#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisel::virtualization {

class NamespaceMachineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Linux machine on this host: a process tree in new pid, mount, uts, ipc, net and cgroup
// namespaces whose PID 1 is the machine's own init from its root disk. The root disk (ext4) is
// mounted read-only under a writable layer that lives as long as the machine; the data disk (ext4,
// formatted when blank) at /data; shared folders at their own paths; a private /dev, /proc, /sys and
// a cgroup2 hierarchy of its own. Its vsock ports are Unix sockets: port N is the socket "N.sock"
// of the machine's port folder, which the machine sees as /run/vsock. It needs root.
class NamespaceMachine {
public:
    struct Configuration {
        std::filesystem::path rootDisk;
        std::optional<std::filesystem::path> dataDisk;
        std::vector<std::filesystem::path> sharedFolders;
        // The host folder behind /run/vsock; the mount work area goes beside it.
        std::filesystem::path portFolder;
        std::filesystem::path consoleLog;
        // PID 1's program and arguments, inside the machine.
        std::vector<std::string> init;
        std::string hostname = "linux";
    };

    explicit NamespaceMachine(Configuration configuration);
    ~NamespaceMachine();
    NamespaceMachine(const NamespaceMachine&) = delete;
    NamespaceMachine& operator=(const NamespaceMachine&) = delete;

    // Boots the machine: returns once its init runs; throws NamespaceMachineError when it can't.
    void start();
    // Asks init to end (SIGTERM), kills the machine after `grace`, and returns once it ended and
    // onExit has been told.
    void stop(std::chrono::milliseconds grace);
    bool isRunning() const;
    // The host path of vsock port `port`.
    std::filesystem::path portPath(uint32_t port) const;

    // Called on a thread of its own when the machine ends, with init's wait status.
    std::function<void(int)> onExit;

private:
    void waitForExit(pid_t pid);

    Configuration m_configuration;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    pid_t m_pid = 0;
    bool m_running = false;
    bool m_startDecided = true, m_startSucceeded = false;
    std::thread m_waiter;
};

}  // namespace brisel::virtualization
