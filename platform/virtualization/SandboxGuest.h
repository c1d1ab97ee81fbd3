#pragma once
// A Linux machine run as a sandbox of real guest programs: a process tree in new pid, mount, uts, ipc
// and net namespaces whose first process is brisel-guest-init. Its root is the host's root under an
// overlay whose upper layer is the ext4 file system in the machine's disk image (attached through a
// loop device and formatted at the first boot), so the guest's writes go to the disk image only and
// grow that sparse file. The socket device's folder shows in the guest as "/run/brisel/vsock", its
// console is the init's output, a pause freezes its cgroup, and the power button is SIGTERM to its
// first process, whose exit powers the machine off (or, with code 2, restarts it).
//
// It needs root (mounts, loop devices, namespaces). Saved states can't carry a process tree on this
// kernel: a restored sandbox boots again in resume mode and its programs reconnect.
#include "platform/virtualization/VirtualMachine.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virtualization {

struct SandboxSettings {
    std::filesystem::path disk;           // the machine's disk image (sparse; formatted when blank)
    std::filesystem::path initProgram;    // brisel-guest-init on the host
    std::string hostname = "brisel";
    std::vector<std::string> commands;    // the machine's start commands, run by the init
    std::filesystem::path consoleLog;     // where the console goes (empty: discarded)
};

class SandboxGuest final : public GuestProgram {
public:
    explicit SandboxGuest(SandboxSettings settings);
    ~SandboxGuest() override;

    // Whether this process may make sandboxes (root); tests skip without.
    static bool isAvailable();

    void start(const std::shared_ptr<SocketDevice>& sockets, Power power, const std::optional<std::string>& record) override;
    void requestStop() override;
    void setFrozen(bool frozen) override;
    std::string saveRecord() override;
    void halt() override;

    // The host's process id of the guest's first process (0 when none runs).
    pid_t firstProcess() const { return m_firstProcess; }
    int boots() const { return m_boots; }

private:
    void boot();
    void watch(pid_t keeper, uint64_t generation);
    void releaseDisk();

    SandboxSettings m_settings;
    std::filesystem::path m_runtime;
    Power m_power;
    std::mutex m_lock;
    std::atomic<pid_t> m_keeper{0};
    std::atomic<pid_t> m_firstProcess{0};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<int> m_boots{0};
    std::string m_loopDevice;
    std::filesystem::path m_diskMount;
    std::filesystem::path m_cgroup;
    std::thread m_watcher;
};

}  // namespace virtualization
