#include "app/library/MachineSettings.h"

#include "shared/model/BaseImage.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/LinuxSetup.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/SmallFunctions.h"
#include "platform/virtualization/DirectoryShare.h"
#include "platform/workspace/UserFolders.h"

#include <algorithm>
#include <map>

namespace brisel {

namespace {

constexpr int64_t gigabyte = 1000000000;

std::string quoted(const std::string& text) { return "\u201C" + text + "\u201D"; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Nothing but white space and line breaks (ASCII, no-break space, line and paragraph separators).
bool isBlank(std::string_view text) {
    static const std::string_view wide[] = {"\u00A0", "\u2028", "\u2029", "\u202F", "\u3000"};
    while (!text.empty()) {
        if (std::string_view(" \t\n\r\v\f").find(text.front()) != std::string_view::npos) {
            text.remove_prefix(1);
            continue;
        }
        bool matched = false;
        for (auto space : wide)
            if (text.substr(0, space.size()) == space) {
                text.remove_prefix(space.size());
                matched = true;
            }
        if (!matched) return false;
    }
    return true;
}

}  // namespace

MachineSettings::ShortcutCheck MachineSettings::shortcutCheck;

MachineSettings::MachineSettings(const MachineConfig& config)
    : name(config.name),
      cpuCount(config.cpuCount),
      memoryMB(int64_t(config.memorySize >> 20)),
      diskLimitGB(config.diskLimit / gigabyte),
      networkEnabled(config.networkEnabled),
      agentControlEnabled(config.agentControlEnabled),
      speakersEnabled(config.speakersEnabled),
      microphoneEnabled(config.microphoneEnabled),
      cameraEnabled(config.cameraEnabled),
      camera(config.camera),
      bluetoothEnabled(config.bluetoothEnabled),
      locationEnabled(config.locationEnabled),
      gpuAcceleration(config.gpuAcceleration),
      direct3D12(config.guest == GuestOS::windows && config.direct3D12),
      rosettaEnabled(config.rosettaEnabled),
      nestedVirtualizationEnabled(config.nestedVirtualizationEnabled),
      sharedFolders(config.sharedFolders),
      forwardedPorts(config.forwardedPorts),
      socketForwards(config.socketForwards),
      ownNetwork(config.ownNetwork),
      ownLocalNetwork(config.ownLocalNetwork),
      usesDefaultShortcuts(config.usesDefaultShortcuts),
      ownShortcuts(config.ownShortcuts),
      liveNetwork(config.guest == GuestOS::windows),
      clipboardEnabled(config.clipboardEnabled),
      dragAndDropEnabled(config.dragAndDropEnabled),
      signsInAutomatically(config.signsInAutomatically),
      signsInWithTouchID(config.signsInWithTouchID),
      startsAtLogin(config.startsAtLogin),
      naturalScrolling(config.naturalScrolling),
      account(config.account),
      offlineSetup(config.offlineSetup),
      secureBoot(config.secureBoot),
      renderScale(config.renderScale),
      frameRateLimit(config.frameRateLimit),
      display(config.display),
      agentInternet(config.agentOS ? config.agentOS->internet : true),
      agentStartCommand(config.agentOS && config.agentOS->startCommand ? *config.agentOS->startCommand : "") {}

MachineSettings MachineSettings::forNewMachine(const std::string& name, const MachineLimits& limits,
                                               bool shareDownloads, const HostFacts& host,
                                               const std::filesystem::path& downloads) {
    MachineSettings settings;
    settings.name = name;

    int64_t n = host.activeProcessorCount;
    int64_t cpu = n < 6 ? 2 : std::min<int64_t>(n / 2, 16);
    cpu = std::min(std::max(cpu, host.minimumAllowedCPUCount), host.maximumAllowedCPUCount);
    settings.cpuCount = std::min(std::max(cpu, limits.cpu.lower), limits.cpu.upper);

    uint64_t suggested =
        defaultMemorySize(host.physicalMemory, host.minimumAllowedMemorySize, host.maximumAllowedMemorySize);
    settings.memoryMB = MachineLimits::roundMemoryMB(int64_t(suggested >> 20), limits.memoryMB.lower,
                                                     limits.memoryMB.upper, limits.memoryInWholeGB);

    std::optional<uint64_t> free = host.freeSpace ? host.freeSpace(limits.folder) : std::nullopt;
    int64_t disk = free ? std::min<int64_t>(int64_t(*free / uint64_t(gigabyte)), 532) - 20 : 512;
    settings.diskLimitGB = std::min(std::max(disk, limits.diskGB.lower), limits.diskGB.upper);

    if (shareDownloads) {
        std::filesystem::path folder = downloads.empty() ? workspace::downloadsFolder() : downloads;
        if (isDirectory(folder)) {
            SharedFolder share;
            share.id = UUID::random();
            share.name = SharedFolder::uniqueShareName(folder, {});
            share.path = folder.string();
            share.bookmark = SharedFolder::makeBookmark(folder);
            settings.sharedFolders.push_back(std::move(share));
        }
    }
    settings.account = GuestAccount::suggested();
    return settings;
}

void MachineSettings::setNetworkMode(NetworkMode mode) {
    if (ownNetwork && ownNetwork->bridgedInterface) {
        ownNetwork = NetworkChoice{mode, ownNetwork->bridgedInterface};
        return;
    }
    NetworkChoice saved = NetworkChoice::savedDefault();
    NetworkChoice effective = ownNetwork ? *ownNetwork : saved;
    std::optional<std::string> interface;
    if (effective.mode == NetworkMode::bridged && !ownNetwork) interface = saved.bridgedInterface;
    ownNetwork = NetworkChoice{mode, interface};
}

MachineHardware MachineSettings::hardware() const {
    MachineHardware hardware;
    hardware.cpuCount = cpuCount;
    hardware.memorySize = uint64_t(memoryMB) << 20;
    hardware.speakersEnabled = speakersEnabled;
    hardware.microphoneEnabled = microphoneEnabled;
    hardware.gpuAcceleration = gpuAcceleration;
    hardware.direct3D12 = gpuAcceleration && direct3D12;
    hardware.rosetta = rosettaEnabled;
    hardware.nestedVirtualization = nestedVirtualizationEnabled;
    NetworkChoice network = ownNetwork ? *ownNetwork : NetworkChoice::savedDefault();
    hardware.networkMode = network.mode;
    hardware.bridgedInterface = network.bridgedInterface;
    hardware.liveNetwork = liveNetwork;
    hardware.localNetwork = ownLocalNetwork.value_or(savedDefaultLocalNetwork()) && network.mode != NetworkMode::hostOnly;
    return hardware;
}

std::optional<std::string> MachineSettings::sharedFolderNameProblem(const std::string& name,
                                                                    const std::vector<std::string>& taken) {
    // The share layer takes a name only as it would carry it to the guest.
    auto canonical = virtualization::canonicalDirectoryShareName(name);
    if (!canonical || *canonical != name)
        return quoted(name) + " can't be used as a shared folder name. Avoid characters like / and :.";
    if (contains(taken, name)) return "Two shared folders are named " + quoted(name) + ". Rename one of them.";
    return std::nullopt;
}

std::pair<std::vector<SharedFolder>, std::optional<std::string>> MachineSettings::checkSharedFolders(
    const std::vector<SharedFolder>& saved, const MachineSettings& settings) {
    std::map<UUID, std::string> savedNames;
    for (const auto& folder : saved) savedNames.emplace(folder.id, folder.name);  // the first of an id counts
    auto unchanged = [&](const SharedFolder& folder) {
        auto it = savedNames.find(folder.id);
        return it != savedNames.end() && it->second == folder.name;
    };
    std::vector<std::string> taken;
    for (const auto& folder : settings.sharedFolders)
        if (unchanged(folder)) taken.push_back(folder.name);

    std::vector<SharedFolder> kept;
    std::optional<std::string> problem;
    for (SharedFolder folder : settings.sharedFolders) {
        if (unchanged(folder)) {
            kept.push_back(std::move(folder));
            continue;
        }
        auto found = sharedFolderNameProblem(folder.name, taken);
        if (!found) {
            taken.push_back(folder.name);
            kept.push_back(std::move(folder));
            continue;
        }
        if (!problem) problem = found;
        auto old = savedNames.find(folder.id);
        if (old != savedNames.end() && !contains(taken, old->second)) {
            folder.name = old->second;
            taken.push_back(folder.name);
            kept.push_back(std::move(folder));
        }
    }
    return {std::move(kept), std::move(problem)};
}

std::pair<std::vector<ForwardedPort>, std::optional<std::string>> MachineSettings::checkForwardedPorts(
    const MachineSettings& settings) {
    std::vector<ForwardedPort> kept;
    std::vector<uint16_t> seen;
    std::optional<std::string> problem;
    for (const auto& port : settings.forwardedPorts) {
        if (port.hostPort == 0 || port.guestPort == 0) {
            if (!problem) problem = "Enter a port from 1 to 65535.";
            continue;
        }
        if (std::find(seen.begin(), seen.end(), port.hostPort) != seen.end()) {
            if (!problem)
                problem = "This Mac's port " + std::to_string(port.hostPort) + " is forwarded twice. Change one of them.";
            continue;
        }
        seen.push_back(port.hostPort);
        kept.push_back(port);
    }
    return {std::move(kept), std::move(problem)};
}

std::pair<MachineSettings, SettingsProblems> MachineSettings::validated(const MachineConfig& config) const {
    return validated(config, HostSystem::current().macOSMajorVersion);
}

std::pair<MachineSettings, SettingsProblems> MachineSettings::validated(const MachineConfig& config,
                                                                        int64_t hostMacOSMajorVersion) const {
    MachineSettings copy = *this;
    SettingsProblems problems;

    // The name is only tested trimmed; what the user typed is kept as typed.
    if (isBlank(name)) {
        copy.name = config.name;
        problems.name = BriselMessage::invalidName().text();
    }
    if (config.isTerminalOnly) copy.gpuAcceleration = false;
    if (copy.display && !std::holds_alternative<FixedDisplay::Fits>(FixedDisplay::check(config.guest, *copy.display)))
        copy.display = config.display;

    std::tie(copy.sharedFolders, problems.sharedFolders) = checkSharedFolders(config.sharedFolders, copy);
    std::tie(copy.forwardedPorts, problems.forwardedPorts) = checkForwardedPorts(copy);
    if (shortcutCheck) std::tie(copy.ownShortcuts, problems.shortcuts) = shortcutCheck(copy.ownShortcuts, config.ownShortcuts);

    if (!config.isProvisioned) {
        if (config.guest == GuestOS::linux) {
            if (auto problem = linuxUserNameProblem(copy.account.name)) {
                copy.account = config.account;
                problems.account = problem;
            }
        } else {
            GuestAccount trial = copy.account;
            // The check wants a password; a random one stands in for an empty field and is never kept.
            if (trial.password.empty()) trial.password = GuestAccount::randomPassword(4, 5);
            try {
                GuestAccount::macProvisioningOptions(trial, hostMacOSMajorVersion);
            } catch (const BriselError& error) {
                copy.account = config.account;
                problems.account = error.what();
            }
        }
    }
    return {std::move(copy), std::move(problems)};
}

NewMachineHardware NewMachineHardware::suggested(const BaseImage& base, const MachineLimits& limits, bool terminalOnly,
                                                 const HostFacts& host) {
    MachineSettings settings = MachineSettings::forNewMachine("", limits, false, host);
    NewMachineHardware hardware;
    hardware.cpuCount = settings.cpuCount;
    hardware.diskLimitGB = settings.diskLimitGB;
    hardware.memoryMB = settings.memoryMB;
    if (terminalOnly)
        hardware.memoryMB = MachineLimits::roundMemoryMB(std::min<int64_t>(settings.memoryMB, 4096),
                                                         limits.memoryMB.lower, limits.memoryMB.upper,
                                                         limits.memoryInWholeGB);
    hardware.gpuAcceleration =
        base.gpuAccelerationHelp().has_value() && !terminalOnly && base.manifest.isInstalledByUser != true;
    return hardware;
}

}  // namespace brisel
