#pragma once
// The containers service's outside world as tests want it: the engine's answers, the launch agent,
// the child engine, Linux for containers and the docker set-up, all fakes; waits run on a virtual clock.
#include "app/containers/ContainerLaunchAgent.h"
#include "app/containers/service/ContainerService.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"

#include <mutex>

namespace brisel::testing {

using namespace std::chrono_literals;
using AgentStatus = launchagents::Status;

// The engine, the launch agent, the child and Linux for containers as the test wants them; the
// service's waits run on a virtual clock.
struct World : std::enable_shared_from_this<World> {
    std::mutex mutex;
    ContainerService::EngineRead::Kind answer = ContainerService::EngineRead::Kind::silent;
    ContainerEngineStatus status;
    int reads = 0;
    int restartRequests = 0;
    bool restartFails = false;

    AgentStatus agent = AgentStatus::notRegistered;
    AgentStatus afterRegister = AgentStatus::enabled;
    std::optional<std::string> unregisterRefusal;
    std::optional<dispatch::Semaphore> unregisterGate;  // holds an unregistering until signalled
    int registers = 0, restarts = 0, unregisters = 0;

    bool childRunning = false, childWaiting = false;
    int childStarts = 0, childStops = 0;
    std::vector<int32_t> adopted;

    bool installed = true;
    std::optional<std::string> installFailure;
    int installs = 0;
    int dockerReads = 0, folderReads = 0;
    int64_t folderBytes = 4096;
    std::vector<std::string> log;

    void answers(ContainerEngineStatus newStatus) {
        std::lock_guard lock(mutex);
        answer = ContainerService::EngineRead::Kind::answered;
        status = std::move(newStatus);
    }
    void silent() {
        std::lock_guard lock(mutex);
        answer = ContainerService::EngineRead::Kind::silent;
    }

    ContainerService::Hooks hooks(defaults::Store* store, std::filesystem::path engineProgram, std::function<bool()> customRoot, int processors,
                                  uint64_t memory, std::shared_ptr<dispatch::VirtualClock> clock,
                                  std::chrono::system_clock::time_point wallStart, dispatch::ContinuousTime continuousStart) {
        ContainerService::Hooks hooks;
        auto w = shared_from_this();
        hooks.readEngine = [w] {
            std::lock_guard lock(w->mutex);
            ++w->reads;
            ContainerService::EngineRead read;
            read.kind = w->answer;
            if (w->answer == ContainerService::EngineRead::Kind::answered) read.status = w->status;
            if (w->answer == ContainerService::EngineRead::Kind::error) read.error = "The container engine answered 500 for its status.";
            return read;
        };
        hooks.requestRestart = [w] {
            std::lock_guard lock(w->mutex);
            ++w->restartRequests;
            if (w->restartFails) throw ContainerError("The container engine answered 500 to a restart.", 500);
        };
        hooks.agentStatus = [w] {
            std::lock_guard lock(w->mutex);
            return w->agent;
        };
        hooks.agentCanUse = [customRoot](const std::string&) { return !customRoot(); };
        hooks.agentRegister = [w] {
            std::lock_guard lock(w->mutex);
            ++w->registers;
            w->agent = w->afterRegister;
            return w->agent;
        };
        hooks.agentRestart = [w] {
            std::lock_guard lock(w->mutex);
            ++w->restarts;
            w->agent = w->afterRegister;
            return w->agent;
        };
        hooks.agentUnregister = [w] {
            if (w->unregisterGate) w->unregisterGate->wait();
            std::lock_guard lock(w->mutex);
            ++w->unregisters;
            if (w->unregisterRefusal) throw ContainerLaunchAgent::Failure::refused(*w->unregisterRefusal);
            w->agent = AgentStatus::notRegistered;
        };
        hooks.childStart = [w] {
            ++w->childStarts;
            w->childRunning = true;
        };
        hooks.childAdopt = [w](int32_t pid) {
            w->adopted.push_back(pid);
            w->childRunning = true;
        };
        hooks.childStop = [w](std::function<void()> done) {
            if (w->childRunning) ++w->childStops;
            w->childRunning = false;
            w->childWaiting = false;
            done();
        };
        hooks.childIsRunning = [w] { return w->childRunning; };
        hooks.childIsWaiting = [w] { return w->childWaiting; };
        hooks.isInstalled = [w] { return w->installed; };
        hooks.removeOtherVersions = [](int) {};
        hooks.install = [w](std::function<void(const ContainerFiles::Progress&)> progress) -> dispatch::Task<void> {
            ++w->installs;
            using Kind = ContainerFiles::Progress::Kind;
            co_await dispatch::sleep(1s);
            progress({Kind::downloading, 1000, 0, 500, 0});
            co_await dispatch::sleep(1s);
            progress({Kind::waitingForNetwork});
            co_await dispatch::sleep(1s);
            progress({Kind::downloading, 2000, 40'000'000, 700, 0});
            co_await dispatch::sleep(1s);
            progress({Kind::unpacking, 0, 0, 0, 0.5});
            co_await dispatch::sleep(1s);
            if (w->installFailure) throw ContainerFiles::Failure::download(*w->installFailure);
            w->installed = true;
        };
        hooks.dockerStatus = [w] {
            std::lock_guard lock(w->mutex);
            ++w->dockerReads;
            DockerSetup::Status status;
            status.currentContext = w->dockerReads > 1 ? "brisel" : "default";
            return status;
        };
        hooks.dockerSetUp = [](bool) {};
        hooks.dockerRemove = [] { return std::string("default"); };
        hooks.folderSize = [w] {
            std::lock_guard lock(w->mutex);
            ++w->folderReads;
            return w->folderBytes;
        };
        hooks.store = store;
        hooks.hasCustomLibraryRoot = customRoot;
        hooks.appBuild = BRISEL_SHORT_VERSION;
        hooks.engineProgram = engineProgram;
        hooks.activeProcessors = processors;
        hooks.physicalMemory = memory;
        hooks.wallNow = [clock, wallStart, continuousStart] { return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock->continuous() - continuousStart); };
        hooks.log = [w](ContainerService::LogLevel, const std::string& line) { w->log.push_back(line); };
        return hooks;
    }
};

}  // namespace brisel::testing
