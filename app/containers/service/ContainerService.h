#pragma once
// The app's one containers service: the Containers switch of this library, the engine's Linux size,
// and the work that keeps the container engine running (as the user's background service, or as the
// app's own child for a library whose root is set in the settings), checks it over its socket,
// follows its restarts, takes over another copy's idle engine, and says in its phase why Containers
// isn't running. Everything here belongs to the main queue; blocking calls run on a global queue
// and hand their results back. What the service touches outside itself is in Hooks, so that tests
// put fakes of their own in (the real pieces are the defaults).
#include "app/containers/ContainerChild.h"
#include "app/containers/ContainerEngineStatus.h"
#include "app/containers/ContainerFailure.h"
#include "app/containers/ContainerFiles.h"
#include "app/containers/ContainerPaths.h"
#include "app/containers/DockerSetup.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"
#include "platform/launchagents/AgentService.h"
#include "shared/observation/Observable.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace defaults {
class Store;
}

namespace brisel {

class ContainerService : public std::enable_shared_from_this<ContainerService> {
public:
    struct Downloading {
        int64_t received = 0;
        int64_t total = 0;
        double speed = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Unpacking {
        double fraction = 0;
        bool operator==(const Unpacking&) const = default;
    };
    struct Failed {
        ContainerFailure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Off {
        bool operator==(const Off&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Running {
        bool operator==(const Running&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    struct NeedsApproval {
        bool operator==(const NeedsApproval&) const = default;
    };
    using Phase = std::variant<Downloading, Unpacking, Failed, Off, Starting, Running, Stopping, NeedsApproval>;

    enum class DockerChange { settingUp, removing };
    struct DockerResult {
        std::string message;
        bool failed = false;
        bool operator==(const DockerResult&) const = default;
    };

    // The engine's answer to the status request.
    struct EngineRead {
        enum class Kind { answered, silent, error };
        Kind kind = Kind::silent;
        std::optional<ContainerEngineStatus> status;
        std::string error;
    };

    using WallTime = std::chrono::system_clock::time_point;
    using AgentStatus = launchagents::Status;
    enum class LogLevel { standard, error };

    // Everything outside the service. The blocking ones run off the main queue.
    struct Hooks {
        // Blocking: GET /_brisel on the engine's socket within 2 seconds.
        std::function<EngineRead()> readEngine;
        // Blocking: POST /_brisel/restart; throws when the engine refused it.
        std::function<void()> requestRestart;
        // Blocking, the launch agent (ContainerLaunchAgent); the last three throw its Failure.
        std::function<AgentStatus()> agentStatus;
        std::function<bool(const std::string&)> agentCanUse;
        std::function<AgentStatus()> agentRegister;
        std::function<AgentStatus()> agentRestart;
        std::function<void()> agentUnregister;
        // The child engine (ContainerChild), on the main queue; start throws when it can't.
        std::function<void()> childStart;
        std::function<void(int32_t)> childAdopt;
        std::function<void(std::function<void()>)> childStop;
        std::function<bool()> childIsRunning;
        std::function<bool()> childIsWaiting;
        // Linux for containers: present, other versions removed, and the install (download and
        // unpack with progress on the main queue; cancelled with its task).
        std::function<bool()> isInstalled;
        std::function<void(int)> removeOtherVersions;
        std::function<dispatch::Task<void>(std::function<void(const ContainerFiles::Progress&)>)> install;
        // Blocking: the docker command's set-up, read, made and removed (the context docker uses after).
        std::function<DockerSetup::Status()> dockerStatus;
        std::function<void(bool)> dockerSetUp;
        std::function<std::string()> dockerRemove;
        // Blocking: bytes the containers folder takes on disk.
        std::function<int64_t()> folderSize;
        // The app's settings, where the switch and the library root setting are.
        defaults::Store* store = nullptr;
        std::function<bool()> hasCustomLibraryRoot;
        // The engine runs as the app's child: for a library whose root is set in the settings, and
        // for the default library too when the user has no service manager to run it.
        std::function<bool()> runsAsChild;
        std::string appBuild;
        std::filesystem::path engineProgram;
        int activeProcessors = 0;
        uint64_t physicalMemory = 0;
        std::function<WallTime()> wallNow;
        std::function<void(LogLevel, const std::string&)> log;
    };

    // The real pieces for the containers folder `paths` (the current library's in the app).
    static Hooks defaultHooks(const ContainerPaths& paths);
    static std::shared_ptr<ContainerService> make(ContainerPaths paths, Hooks hooks);
    // The app's one service, made on first use on the main queue.
    static ContainerService& shared();

    static constexpr int64_t expectedDownloadSize = 34'449'248;

    const ContainerPaths& paths() const { return m_paths; }

    // Observable state.
    bool isEnabled() const { return m_isEnabled.get(); }
    Phase phase() const { return m_phase.get(); }
    std::optional<ContainerEngineStatus> engine() const { return m_engine.get(); }
    bool waitsForNetwork() const { return m_waitsForNetwork.get(); }
    std::optional<int64_t> diskUsage() const { return m_diskUsage.get(); }
    ContainerSettings settings() const { return m_settings.get(); }
    std::optional<DockerSetup::Status> docker() const { return m_docker.get(); }
    std::optional<DockerChange> dockerChange() const { return m_dockerChange.get(); }
    std::optional<DockerResult> dockerResult() const { return m_dockerResult.get(); }

    // The switch: stored per library, and Containers turned on or off when it changed.
    void setEnabled(bool enabled);
    // The engine's Linux size: saved to settings.json when it changed; the engine takes it at its
    // Linux machine's next start.
    void setSettings(ContainerSettings settings);

    // At launch.
    void start();
    void tryAgain();
    // At quit: a start is cancelled, a stop is waited for, a child engine is stopped.
    dispatch::Task<void> shutDown();
    bool memoryIsPending() const;
    bool cpusArePending() const;

    // One look at the engine (the watches, the store, the reports and tools call it).
    dispatch::Task<void> checkEngine();
    // Called when the child engine ended.
    void childEnded(ContainerChild::End end);
    bool isOwnEngine(const ContainerEngineStatus& status) const;

    // Keeps checking while the settings pane shows; ends when its task is cancelled.
    dispatch::Task<void> watch();
    void beginLightWatch();
    void endLightWatch();
    dispatch::Task<void> readDocker();
    dispatch::Task<void> readDiskUsage();
    dispatch::Task<void> setUpDocker(bool switchContext);
    dispatch::Task<void> removeDocker();

    // For coding agents and the command line: how Containers is and what to do next; with the
    // settings, their ranges, progress, disk and memory use and the kernel. English, never localized;
    // a key without a value at hand is left out.
    dispatch::Task<nlohmann::json> statusReport();
    dispatch::Task<nlohmann::json> settingsReport();

    // Bookkeeping shown to tests and reports.
    bool isInstalling() const { return m_isInstalling; }
    bool isFollowingRestart() const { return m_isFollowingRestart; }
    int lightWatches() const { return m_lightWatches; }
    bool hasLightWatch() const { return static_cast<bool>(m_lightWatch); }
    // Whether a work (start, stop, takeover) has not ended yet.
    bool isWorking() const { return m_work && !m_work->ended; }

private:
    struct Work {
        dispatch::TaskHandle handle;
        bool ended = false;
        std::vector<std::function<void()>> waiters;
    };
    enum class Body { start, retry, registerAgain, stop, settleOff, giveUp };

    ContainerService(ContainerPaths paths, Hooks hooks);
    void load();

    void turnOn(bool retry);
    void runWork(Body body);
    void turnOff();
    void startWork(Body body, bool starts);
    dispatch::Task<void> workBody(std::shared_ptr<Work> previous, Body body);
    static void finishWork(std::shared_ptr<Work> work, std::shared_ptr<Work> previous);
    static dispatch::Task<void> waitFor(std::shared_ptr<Work> work);

    dispatch::Task<void> startEngine(bool retry);
    dispatch::Task<void> stopEngine();
    dispatch::Task<void> settleOff();
    dispatch::Task<void> registerAgain();
    dispatch::Task<void> giveUp();
    void installProgress(const ContainerFiles::Progress& progress);
    void agentDidntGo(const std::exception_ptr& error);
    dispatch::Task<void> waitWhileStarting();
    dispatch::Task<EngineRead> readEngine();
    std::optional<ContainerEngineFailure> readEngineFailure() const;
    dispatch::Task<void> childStop();
    dispatch::Task<void> followChildRestart();

    void engineAnswered(const ContainerEngineStatus& status);
    void restartWhenIdle(int32_t pid);
    dispatch::Task<void> followRestart(int32_t pid);
    void giveUpOnEngine();

    dispatch::Task<void> lightWatchLoop(std::weak_ptr<ContainerService> weak);

    static std::string describe(const std::exception_ptr& error);
    void setPhase(Phase phase);
    void setEngine(std::optional<ContainerEngineStatus> engine);
    void write(LogLevel level, const std::string& line) const;
    bool phaseIs(const Phase& phase) const;
    WallTime wallNow() const { return m_hooks.wallNow(); }
    bool customRoot() const { return m_hooks.hasCustomLibraryRoot(); }
    bool runsAsChild() const { return m_hooks.runsAsChild ? m_hooks.runsAsChild() : customRoot(); }

    ContainerPaths m_paths;
    Hooks m_hooks;

    Observable<bool> m_isEnabled{false};
    Observable<Phase> m_phase{Off{}};
    Observable<std::optional<ContainerEngineStatus>> m_engine;
    Observable<bool> m_waitsForNetwork{false};
    Observable<std::optional<int64_t>> m_diskUsage;
    Observable<ContainerSettings> m_settings;
    Observable<std::optional<DockerSetup::Status>> m_docker;
    Observable<std::optional<DockerChange>> m_dockerChange;
    Observable<std::optional<DockerResult>> m_dockerResult;

    std::shared_ptr<Work> m_work;
    bool m_workStarts = false;
    bool m_isInstalling = false;
    dispatch::Time m_startedAt{};  // distantFuture while a start is only queued
    WallTime m_failuresSince = WallTime::min();
    WallTime m_lastAnswered = WallTime::min();
    std::optional<int32_t> m_checkedEngine;
    bool m_isFollowing = false;
    bool m_isFollowingRestart = false;
    dispatch::Time m_lastDockerRead = dispatch::Time::min();
    dispatch::Time m_lastDiskRead = dispatch::Time::min();
    int m_watches = 0;
    int m_lightWatches = 0;
    std::optional<dispatch::TaskHandle> m_lightWatch;
};

}  // namespace brisel
