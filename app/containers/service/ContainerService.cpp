#include "app/containers/service/ContainerService.h"

#include "app/containers/Background.h"
#include "app/containers/ContainerLaunchAgent.h"
#include "app/containers/service/ContainerFilesInstall.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"
#include "shared/model/LibraryPaths.h"
#include "shared/model/SmallFunctions.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace brisel {

namespace fs = std::filesystem;

ContainerService::Hooks ContainerService::defaultHooks(const ContainerPaths& paths) {
    Hooks hooks;
    const fs::path socket = paths.socket();
    hooks.readEngine = [socket] {
        EngineRead read;
        try {
            read.status = ContainerEngineStatus::fetch(socket, 2.0);
            read.kind = read.status ? EngineRead::Kind::answered : EngineRead::Kind::silent;
        } catch (const std::exception& error) {
            read.kind = EngineRead::Kind::error;
            read.error = error.what();
        }
        return read;
    };
    hooks.requestRestart = [socket] { requestEngineRestart(socket); };
    auto agent = std::make_shared<ContainerLaunchAgent>();
    agent->log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    hooks.agentStatus = [agent] { return agent->status(); };
    hooks.agentCanUse = [agent](const std::string& operation) { return agent->canUse(operation); };
    hooks.agentRegister = [agent] { return agent->registerAgent(); };
    hooks.agentRestart = [agent] { return agent->restart(); };
    hooks.agentUnregister = [agent] { agent->unregister(); };
    auto child = ContainerChild::make(paths);
    child->log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    hooks.childStart = [child] { child->start(); };
    hooks.childAdopt = [child](int32_t pid) { child->adopt(pid); };
    hooks.childStop = [child](std::function<void()> done) { child->stop(std::move(done)); };
    hooks.childIsRunning = [child] { return child->isRunning(); };
    hooks.childIsWaiting = [child] { return child->isWaitingToRestart(); };
    hooks.isInstalled = [paths] { return ContainerFiles::isInstalled(paths); };
    hooks.removeOtherVersions = [paths](int inUse) {
        ContainerFiles::removeOtherVersions(paths, inUse, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    };
    hooks.install = [paths](std::function<void(const ContainerFiles::Progress&)> progress) {
        return ContainerFiles::install(paths, ContainerFiles::currentVersion, ContainerFiles::expectedDigest(), std::move(progress));
    };
    hooks.dockerStatus = [paths] { return DockerSetup::forPaths(paths).status(); };
    hooks.dockerSetUp = [paths](bool switchContext) { DockerSetup::forPaths(paths).setUp(switchContext); };
    hooks.dockerRemove = [paths] { return DockerSetup::forPaths(paths).remove(); };
    hooks.folderSize = [root = paths.root] { return folderAllocatedSize(root); };
    hooks.store = &defaults::mainAppDefaults();
    hooks.hasCustomLibraryRoot = [] { return brisel::hasCustomLibraryRoot(); };
    hooks.runsAsChild = [agent] { return brisel::hasCustomLibraryRoot() || !agent->service.hasServiceManager(); };
    hooks.appBuild = BRISEL_SHORT_VERSION;
    hooks.engineProgram = ContainerChild::engineProgram();
    hooks.activeProcessors = static_cast<int>(std::thread::hardware_concurrency());
    hooks.physicalMemory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    hooks.wallNow = [] { return std::chrono::system_clock::now(); };
    hooks.log = [](LogLevel level, const std::string& line) {
        std::fprintf(stderr, "%s%s\n", level == LogLevel::error ? "error: " : "", line.c_str());
    };
    // The child engine's ends reach the one service.
    child->onEnd = [](ContainerChild::End end) { ContainerService::shared().childEnded(end); };
    return hooks;
}

std::shared_ptr<ContainerService> ContainerService::make(ContainerPaths paths, Hooks hooks) {
    auto service = std::shared_ptr<ContainerService>(new ContainerService(std::move(paths), std::move(hooks)));
    service->load();
    return service;
}

ContainerService& ContainerService::shared() {
    static std::shared_ptr<ContainerService> service = [] {
        ContainerPaths paths{LibraryPaths::fromDefaults().containers()};
        return make(paths, defaultHooks(paths));
    }();
    return *service;
}

ContainerService::ContainerService(ContainerPaths paths, Hooks hooks) : m_paths(std::move(paths)), m_hooks(std::move(hooks)) {}

void ContainerService::load() {
    m_isEnabled.set(m_hooks.store->boolean(ContainerSettings::enabledKey(*m_hooks.store)).value_or(false));
    auto stored = ContainerSettings::read(m_paths.settingsFile());
    if (stored && stored->memoryMB >= 512 && stored->cpus >= 1) {
        m_settings.set(*stored);
    } else {
        const int processors = m_hooks.activeProcessors;
        m_settings.set(ContainerSettings{4096, processors > 3 ? processors / 2 : 2});
    }
}

void ContainerService::write(LogLevel level, const std::string& line) const {
    if (m_hooks.log) m_hooks.log(level, line);
}

bool ContainerService::phaseIs(const Phase& phase) const { return m_phase.peek().index() == phase.index(); }

void ContainerService::setPhase(Phase phase) {
    if (!(m_phase.peek() == phase)) m_phase.set(std::move(phase));
}

void ContainerService::setEngine(std::optional<ContainerEngineStatus> engine) {
    if (m_engine.peek() != engine) m_engine.set(std::move(engine));
}

void ContainerService::setEnabled(bool enabled) {
    if (m_isEnabled.peek() == enabled) return;
    m_isEnabled.set(enabled);
    m_hooks.store->set(ContainerSettings::enabledKey(*m_hooks.store), enabled);
    if (!enabled) {
        turnOff();
        return;
    }
    turnOn(false);
}

void ContainerService::turnOn(bool retry) {
    setPhase(Starting{});
    m_startedAt = dispatch::distantFuture;
    runWork(retry ? Body::retry : Body::start);
}

void ContainerService::setSettings(ContainerSettings settings) {
    const ContainerSettings before = m_settings.peek();
    if (before == settings) return;
    m_settings.set(settings);
    try {
        settings.save(m_paths);
    } catch (const std::exception& error) {
        write(LogLevel::error, std::string("Containers' settings couldn't be saved: ") + error.what());
    }
}

void ContainerService::start() {
    if (m_isEnabled.peek()) {
        turnOn(false);
        return;
    }
    startWork(Body::settleOff, false);
}

void ContainerService::tryAgain() {
    if (!m_isEnabled.peek()) {
        turnOff();
        return;
    }
    turnOn(true);
}

dispatch::Task<void> ContainerService::shutDown() {
    auto self = shared_from_this();
    if (m_workStarts && m_work) m_work->handle.cancel();
    if (m_work) co_await waitFor(m_work);
    co_await childStop();
}

bool ContainerService::memoryIsPending() const {
    auto engine = m_engine.get();
    return engine && engine->vm == ContainerEngineStatus::VMState::running && engine->memoryMB &&
           *engine->memoryMB != m_settings.get().memoryMB;
}

bool ContainerService::cpusArePending() const {
    auto engine = m_engine.get();
    return engine && engine->vm == ContainerEngineStatus::VMState::running && engine->cpus && *engine->cpus != m_settings.get().cpus;
}

}  // namespace brisel
