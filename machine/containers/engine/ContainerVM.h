#pragma once
#include "app/containers/ContainerPaths.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel::containers {

// The Linux machine the container VM runs on: a kernel, a root disk, a data disk, shared folders and
// guest ports that the engine connects to. The platform's machine provides it.
class LinuxGuest {
public:
    struct Configuration {
        std::filesystem::path kernel, rootDisk, dataDisk, consoleLog;
        std::string commandLine;
        int64_t memoryMiB = 0, cpus = 0;
        std::vector<std::pair<std::string, std::filesystem::path>> shares;  // tag, folder
    };
    virtual ~LinuxGuest();
    // Boots the machine; throws when it can't.
    virtual void start(const Configuration& configuration) = 0;
    // Stops it; returns once it has stopped.
    virtual void stop() = 0;
    // A connection to a guest port; throws when there is none.
    virtual int connect(uint32_t port) = 0;
    // Called when the machine stops by itself.
    std::function<void()> onStopped;
};

// The one Linux VM of an engine process, where every container runs. It starts on demand, counts as
// running once its agent answers and the removals recorded while it was off are done, stops after
// being idle and gives the data disk's free space back with fstrim.
class ContainerVM {
public:
    enum class State { stopped, starting, running, stopping };
    using GuestMaker = std::function<std::unique_ptr<LinuxGuest>()>;
    // (memory in MiB, CPUs) for the next start.
    using Settings = std::function<std::pair<int64_t, int64_t>()>;

    ContainerVM(ContainerPaths paths, Settings settings, GuestMaker makeGuest);
    ~ContainerVM();

    // Starts the VM when needed and returns once it runs; ContainerError 500 when it didn't start.
    void waitUntilRunning();
    // A connection to a guest port; tracked ones keep the VM from its idle stop while open, and their
    // close (closeTracked) counts as use.
    int connect(uint32_t port, bool tracked, std::chrono::milliseconds timeout);
    void closeTracked(int descriptor);
    // A tracked connection when the VM runs (that boot, when given), else none. Never starts it.
    std::optional<int> connectIfRunning(uint32_t port, std::optional<int64_t> boot);
    void stop();

    // Removals while the VM is off: recorded (true) while stopped or stopping.
    bool recordPendingRemoval(const std::string& path);
    // Runs the recorded removals through the agent; false when one failed (the file stays).
    bool flushPendingRemovals();
    // The removal scripts for the recorded paths, in batches (what a flush sends).
    static std::vector<std::string> pendingRemovalBatches(const std::string& fileContents);
    // fstrim of the data disk, when the VM runs that boot (any boot when none is given).
    void trimDataDisk(std::optional<int64_t> boot, std::chrono::seconds timeout);
    // One look of the idle timer (every 15 s while running).
    void idleTick();

    // Something freed space on the data disk: the next idle tick trims.
    void wantTrim();
    State state() const;
    static const char* stateName(State state);
    int64_t boot() const;
    std::mutex& pendingLock() { return m_pendingLock; }
    // The kernel command line: the home share and the further shares, each path escaped so that a
    // space or comma in it can't cut the line.
    static std::string commandLine(const std::vector<std::filesystem::path>& folders);

    double idleSeconds = 120;
    double trimInterval = 3600;
    std::function<bool()> isBusy = [] { return false; };
    std::function<void()> onStop = [] {};
    // The port the agent listens on.
    static constexpr uint32_t agentPort = 1024;
    static constexpr uint64_t dataDiskSize = 137438953472ull;

private:
    void beginStart();
    void runStart(int64_t generation);
    void failStart(int64_t generation, const std::string& message);
    void finishStop();
    void startIdleTimer();
    void idleStop();
    bool isIdle() const;
    LinuxGuest::Configuration makeConfiguration();

    ContainerPaths m_paths;
    Settings m_settings;
    GuestMaker m_makeGuest;
    std::mutex m_pendingLock;
    dispatch::Queue m_queue{"com.dravik.Brisel.containers.vm"};
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::shared_ptr<LinuxGuest> m_guest;
    State m_state = State::stopped;
    std::optional<std::string> m_startError;
    dispatch::Time m_lastUse;
    std::optional<dispatch::TimerSource> m_idleTimer;
    bool m_trimWanted = false;
    bool m_trimming = false;
    std::optional<dispatch::Time> m_lastTrim;
    std::optional<std::pair<int64_t, int64_t>> m_resources;
    int64_t m_openConnections = 0;
    std::vector<int> m_tracked;
    int64_t m_boot = 0;
    int64_t m_generation = 0;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    // Trims running on the global queue: the VM waits for them before it goes away.
    int m_trimsRunning = 0;
};

}  // namespace brisel::containers
