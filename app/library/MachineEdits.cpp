// Machine edits and window actions: settings written into the configuration, the bundle folder that
// follows the name, bringing a machine forward, restarts, drops and the settings waiting for a start.
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/LibraryLog.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineSettings.h"
#include "shared/model/MachineConfigFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace fs = std::filesystem;

namespace brisel {

namespace {

constexpr int64_t gigabyte = 1000000000;

bool hasNonBlank(const std::string& text) { return !trimmedText(text).empty(); }

}  // namespace

void Machine::applySettings(const MachineSettings& settings) {
    // Validated settings never carry these; refusing them keeps a hand-made caller from writing nonsense.
    if (settings.memoryMB <= 0 || settings.diskLimitGB <= 0 || settings.diskLimitGB > INT64_MAX / gigabyte)
        throw BriselMessage("The memory size or disk limit is out of range.");
    MachineConfig copy = m_config;
    GuestOS guest = copy.guest;
    copy.name = trimmedText(settings.name);
    copy.cpuCount = settings.cpuCount;
    copy.memorySize = uint64_t(settings.memoryMB) << 20;
    copy.diskLimit = settings.diskLimitGB * gigabyte;
    copy.networkEnabled = settings.networkEnabled;
    copy.agentControlEnabled = settings.agentControlEnabled;
    copy.speakersEnabled = settings.speakersEnabled;
    copy.microphoneEnabled = settings.microphoneEnabled;
    copy.cameraEnabled = settings.cameraEnabled;
    copy.camera = settings.camera;
    copy.bluetoothEnabled = settings.bluetoothEnabled;
    copy.locationEnabled = settings.locationEnabled;
    copy.gpuAcceleration = settings.gpuAcceleration;
    copy.direct3D12 = settings.direct3D12;
    copy.rosettaEnabled = settings.rosettaEnabled;
    copy.nestedVirtualizationEnabled = settings.nestedVirtualizationEnabled;
    copy.sharedFolders = settings.sharedFolders;
    copy.forwardedPorts = settings.forwardedPorts;
    copy.socketForwards = settings.socketForwards;
    copy.ownNetwork = settings.ownNetwork;
    copy.ownLocalNetwork = settings.ownLocalNetwork;
    copy.usesDefaultShortcuts = settings.usesDefaultShortcuts;
    copy.ownShortcuts = settings.ownShortcuts;
    copy.clipboardEnabled = settings.clipboardEnabled;
    copy.dragAndDropEnabled = settings.dragAndDropEnabled;
    copy.naturalScrolling = settings.naturalScrolling;
    copy.signsInWithTouchID = settings.signsInWithTouchID;
    copy.startsAtLogin = settings.startsAtLogin;
    copy.secureBoot = settings.secureBoot;
    copy.display = settings.display;
    copy.signsInAutomatically = guest == GuestOS::windows && settings.signsInAutomatically;
    copy.renderScale = guest == GuestOS::windows ? settings.renderScale : RenderScale::full;
    copy.frameRateLimit = guest == GuestOS::macOS ? FrameRateLimit::off : settings.frameRateLimit;
    if (!copy.isProvisioned) {
        copy.account = settings.account;
        copy.offlineSetup = settings.offlineSetup;
    }

    // The Agent OS record on disk may hold fields the app never loaded; it is the one edited.
    std::optional<AgentOSSetup> agentOS = m_config.agentOS;
    try {
        MachineConfig file = MachineConfigFile::read(m_folder);
        if (file.agentOS) agentOS = file.agentOS;
    } catch (const std::exception&) {
    }
    if (agentOS) {
        agentOS->internet = settings.agentInternet;
        agentOS->startCommand =
            hasNonBlank(settings.agentStartCommand) ? std::optional(settings.agentStartCommand) : std::nullopt;
    }
    copy.agentOS = agentOS;

    if (copy == m_config) return;
    MachineConfig old = m_config;
    setConfig(std::move(copy));
    try {
        saveConfig(true);
    } catch (...) {
        setConfig(std::move(old));
        throw;
    }
    if (process) post("reloadSettings");
    recheckDiskLimit();
}

void Machine::rename() {
    if (m_status != MachineStatus::stopped && m_status != MachineStatus::suspended) return;
    if (hasLiveProcess() || m_preparation) return;
    std::string name = trimmedText(m_config.name);
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    if (name.empty()) return;

    fs::path parent = m_folder.parent_path();
    fs::path candidate = parent / (name + ".brisel");
    std::error_code error;
    bool ownFolder = false;
    for (int number = 2; fs::symlink_status(candidate, error).type() != fs::file_type::not_found; ++number) {
        // Only the bundle itself may stand at the candidate (a volume that ignores letter case
        // shows it under the new spelling); any other item there keeps its place.
        if (fs::equivalent(candidate, m_folder, error)) {
            ownFolder = true;
            break;
        }
        candidate = parent / (name + " " + std::to_string(number) + ".brisel");
    }
    if (candidate == m_folder) return;
    if (ownFolder) {
        fs::rename(m_folder, candidate);
    } else if (::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
        // Whatever appeared there since the check stays: the move never replaces an item.
        throw fs::filesystem_error("Couldn't move the VM's folder", m_folder, candidate,
                                   std::error_code(errno, std::generic_category()));
    }
    moved(candidate);
}

void Machine::followName() {
    try {
        rename();
    } catch (const std::exception& error) {
        libraryLog("Couldn't rename the folder of " + m_config.id.string() + ": " + error.what());
    }
}

void Machine::reveal(bool show) {
    if (!process) return;
    lastActive = std::chrono::system_clock::now();
    if (opensAsTerminal() && showTerminalTab && showTerminalTab()) {
        if (show && m_status == MachineStatus::paused) post("resume");
        return;
    }
    // The machine process raises its own window when asked: a desktop lets the active program hand
    // the focus on only that way.
    post(show ? "show" : "reveal");
}

dispatch::Task<void> Machine::restart(bool byAgent) {
    if (m_status == MachineStatus::stopped || m_status == MachineStatus::suspended) co_return;
    (void)co_await perform("restart", byAgent ? std::optional<std::string>("--by-agent") : std::nullopt);
}

void Machine::drop(const std::vector<fs::path>& files, bool show) {
    if (!m_canDrop || files.empty()) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : files) list.push_back(file.string());
    std::string text;
    try {
        text = list.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a path that is not UTF-8 text can't travel in the argument
    }
    post("drop", text);
    if (show) reveal(true);
}

std::optional<MachineLimits> Machine::limits(const HostFacts& host) const {
    if (!m_ownBase) return std::nullopt;
    if (!m_config.agentOS) return MachineLimits::make(*m_ownBase, uint64_t(std::max<int64_t>(m_diskUsage, 0)),
                                                      m_config.isTerminalOnly, host);
    // An Agent OS disk is sized by its own rules: its limit (at least 20 GB), growing on demand up to
    // 1,000 GB when its setup says so.
    int64_t limit = m_config.diskLimit;
    int64_t floor = std::max<int64_t>(limit, 20 * gigabyte);
    auto grows = m_config.agentOS->otherFields.find("growsDisk");
    bool growsDisk = grows != m_config.agentOS->otherFields.end() && grows->second == "true";
    int64_t size = growsDisk ? std::max<int64_t>(limit, 1000 * gigabyte) : floor;
    BaseImage base;
    base.folder = m_ownBase->folder;
    base.manifest.guest = GuestOS::linux;
    base.manifest.build = "agentos-3";
    base.manifest.version = "Agent OS";
    base.manifest.isInstalledByUser = true;
    base.manifest.diskSize = size;
    base.manifest.createdAt = Date(std::chrono::system_clock::now());
    return MachineLimits::make(base, uint64_t(floor - gigabyte), false, host);
}

std::vector<MachineHardware::Setting> Machine::pendingChanges() const { return brisel::pendingChanges(m_config); }

}  // namespace brisel
