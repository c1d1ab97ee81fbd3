// The two reports of the containers service for coding agents and the command line.
#include "app/containers/Background.h"
#include "app/containers/ContainerKernel.h"
#include "app/containers/service/ContainerService.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

namespace brisel {

namespace {

constexpr const char* downloadSize = "34 MB";
constexpr const char* tryAgainOn = " brisel_update_containers_settings with enabled true tries again, as Try Again in Brisel \xE2\x80\xBA Settings \xE2\x80\xBA Containers does.";

std::string stateName(const ContainerService::Phase& phase) {
    static const char* const names[] = {"downloading", "unpacking", "failed", "off", "starting", "running", "stopping", "needsApproval"};
    return names[phase.index()];
}

std::string contextWord(const DockerSetup::Status& status) {
    using Kind = DockerSetup::Status::State::Kind;
    switch (status.state().kind) {
        case Kind::notSetUp: return "notSetUp";
        case Kind::outdated: return "outdated";
        case Kind::inUse: return "inUse";
        case Kind::otherContext: return "otherContext";
    }
    return "notSetUp";
}

std::string linuxWord(ContainerEngineStatus::VMState state) {
    switch (state) {
        case ContainerEngineStatus::VMState::stopped: return "stopped";
        case ContainerEngineStatus::VMState::starting: return "starting";
        case ContainerEngineStatus::VMState::running: return "running";
        case ContainerEngineStatus::VMState::stopping: return "stopping";
    }
    return "stopped";
}

std::string nextStep(const ContainerService::Phase& phase, bool waitsForNetwork, const std::optional<DockerSetup::Status>& docker,
                     const std::filesystem::path& socket) {
    const std::string size = downloadSize;
    if (std::holds_alternative<ContainerService::Downloading>(phase) && waitsForNetwork)
        return "Brisel waits for a network to download the Linux kernel containers run on (about " + size + "): the engine starts once it's here.";
    if (std::holds_alternative<ContainerService::Downloading>(phase) || std::holds_alternative<ContainerService::Unpacking>(phase))
        return "Brisel is getting the Linux kernel containers run on, the first time (about " + size + "): the engine starts once it's here.";
    if (const auto* failed = std::get_if<ContainerService::Failed>(&phase)) {
        if (std::holds_alternative<ContainerFailure::NotStopped>(failed->failure.reason))
            return failed->failure.reportText(socket) +
                   " brisel_update_containers_settings with enabled false tries again, as Try Again in Brisel \xE2\x80\xBA Settings \xE2\x80\xBA "
                   "Containers does. If that doesn't help, ask the user to turn off Brisel in System Settings \xE2\x80\xBA General \xE2\x80\xBA "
                   "Login Items \xE2\x80\xBA Allow in the Background.";
        return failed->failure.reportText(socket) + tryAgainOn;
    }
    if (std::holds_alternative<ContainerService::Off>(phase))
        return "Containers is off: when the user asks for containers, brisel_update_containers_settings with enabled true turns it on, as "
               "Brisel \xE2\x80\xBA Settings \xE2\x80\xBA Containers does (the first time, Brisel downloads the Linux kernel containers run "
               "on, about " + size + "). It runs Linux containers for the container tools and the docker command.";
    if (std::holds_alternative<ContainerService::Starting>(phase)) return "The engine is starting: ask again in a few seconds.";
    if (std::holds_alternative<ContainerService::Running>(phase)) {
        std::string text = "brisel_run_container runs a container, and brisel_list_containers lists them.";
        if (docker && contextWord(*docker) != "inUse")
            text += " For the docker command (Compose, docker build), docker doesn't use Brisel's context yet: run \xE2\x80\x9C" "brisel containers "
                    "setup\xE2\x80\x9D, or the user clicks Set Up in Brisel \xE2\x80\xBA Settings \xE2\x80\xBA Containers.";
        return text;
    }
    if (std::holds_alternative<ContainerService::Stopping>(phase)) return "The engine is stopping, as Containers was turned off.";
    return "macOS waits for the user to allow Brisel in the background, in System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items: ask "
           "them to. brisel_update_containers_settings with openLoginItems true opens it for them.";
}

std::string isoDate(DockerTime time) {
    const std::time_t seconds = static_cast<std::time_t>(std::floor(time.time_since_epoch().count()));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

}  // namespace

dispatch::Task<nlohmann::json> ContainerService::statusReport() {
    auto self = shared_from_this();
    co_await checkEngine();
    co_await readDocker();
    const Phase phase = m_phase.peek();
    const auto engine = m_engine.peek();
    const auto docker = m_docker.peek();
    const ContainerSettings settings = m_settings.peek();
    const std::filesystem::path socket = m_paths.socket();
    nlohmann::json report = nlohmann::json::object();
    report["enabled"] = m_isEnabled.peek();
    report["state"] = stateName(phase);
    report["socket"] = socket.string();
    report["memoryMB"] = settings.memoryMB;
    report["cpus"] = settings.cpus;
    if (engine) {
        report["containersRunning"] = engine->containersRunning;
        report["linux"] = linuxWord(engine->vm);
    }
    if (docker) {
        report["dockerContext"] = contextWord(*docker);
        report["currentContext"] = docker->currentContext;
        report["dockerInstalled"] = docker->docker.has_value();
    }
    report["next"] = nextStep(phase, m_waitsForNetwork.peek(), docker, socket);
    if (const auto* failed = std::get_if<Failed>(&phase)) {
        report["failure"] = failed->failure.reportCode();
        report["failureText"] = failed->failure.reportText(socket);
    }
    co_return report;
}

dispatch::Task<nlohmann::json> ContainerService::settingsReport() {
    auto self = shared_from_this();
    nlohmann::json report = co_await statusReport();
    report.erase("memoryMB");
    const ContainerSettings settings = m_settings.peek();
    const int64_t gib = static_cast<int64_t>(m_hooks.physicalMemory >> 30);
    const int64_t most = gib > 4 ? gib - 4 : 1;
    const int64_t setting = settings.memoryMB >= 2048 ? settings.memoryMB / 1024 : 1;
    report["memoryGB"] = std::min(most, setting);
    report["memoryRangeGB"] = {1, most};
    const int64_t processors = std::max(1, m_hooks.activeProcessors);
    report["cpus"] = std::min(processors, std::max<int64_t>(settings.cpus, 1));
    report["cpuRange"] = {1, processors};
    const bool memoryPending = memoryIsPending();
    const bool cpusPending = cpusArePending();
    if (memoryPending || cpusPending) {
        report["pending"] = "Linux runs with its earlier memory or cores until its next start: it starts with the first container, and stops 2 minutes after the last.";
        nlohmann::json pending = nlohmann::json::array();
        if (memoryPending) pending.push_back("memoryGB");
        if (cpusPending) pending.push_back("cpus");
        report["pendingSettings"] = pending;
    }
    const Phase phase = m_phase.peek();
    if (const auto* unpacking = std::get_if<Unpacking>(&phase)) report["unpacked"] = std::round(unpacking->fraction * 100) / 100;
    if (const auto* downloading = std::get_if<Downloading>(&phase)) {
        // A speed that isn't a number, or doesn't fit, reads as 0.
        const double speed = downloading->speed;
        const int64_t perSecond = std::isfinite(speed) && std::fabs(speed) < 9.2e18 ? static_cast<int64_t>(speed) : 0;
        report["download"] = {{"receivedBytes", downloading->received},
                              {"totalBytes", downloading->total},
                              {"bytesPerSecond", perSecond},
                              {"waitsForNetwork", m_waitsForNetwork.peek()}};
    }
    if (auto engine = m_engine.peek(); engine && engine->footprint) report["memoryUseBytes"] = *engine->footprint;
    co_await readDiskUsage();
    if (auto disk = m_diskUsage.peek()) report["diskBytes"] = *disk;
    report["folder"] = m_paths.root.string();
    report["log"] = m_paths.logFile().string();
    std::function<std::optional<ContainerKernel>()> readKernel = [image = m_paths.linuxFiles() / "Image"] { return ContainerKernel::read(image); };
    std::optional<ContainerKernel> kernel = co_await background<std::optional<ContainerKernel>>(readKernel);
    if (kernel) {
        nlohmann::json entry = {{"version", kernel->version}};
        if (kernel->built) entry["built"] = isoDate(*kernel->built);
        report["kernel"] = entry;
    }
    co_return report;
}

}  // namespace brisel
