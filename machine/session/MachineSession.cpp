#include "machine/session/MachineSession.h"

#include "foundation/AtomicFile.h"
#include "foundation/PrivateFolder.h"
#include "machine/session/GuestToolsListener.h"
#include "foundation/UTF8.h"
#include "machine/devices/GuestBluetooth.h"
#include "machine/devices/GuestCamera.h"
#include "machine/devices/LocationSource.h"
#include "machine/session/AgentMask.h"
#include "machine/session/DiskWatch.h"
#include "machine/session/MachineObserver.h"
#include "platform/virtualization/VirtualMachine.h"
#include "machine/session/TerminalSession.h"
#include "machine/session/ToolsListener.h"
#include "machine/session/VMControlServer.h"
#include "machine/session/VMWindowController.h"
#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/DecodingError.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;

VMWindowController::~VMWindowController() = default;
TerminalSession::~TerminalSession() = default;
VMControlServer::~VMControlServer() = default;
ToolsListener::~ToolsListener() = default;

void AgentMask::dismissPopup() {
    auto close = std::move(m_popupClose);
    m_popupClose = nullptr;
    if (close) close();
}

std::shared_ptr<MachineSession> MachineSession::make(const fs::path& folder, BaseImage base) {
    Parts parts;
    parts.poster = [](const MachineReport& report) { MachineLink::postReport(report); };
    return make(folder, std::move(base), std::move(parts));
}

std::shared_ptr<MachineSession> MachineSession::make(const fs::path& folder, BaseImage base, Parts parts) {
    // Reading through the configuration file first rolls back a revert a dead process left half way,
    // so the session never sees one snapshot's disk with another's settings.
    MachineConfig config = MachineConfigFile::read(folder);
    if (config.baseDiskID && base.manifest.diskLayerID && *config.baseDiskID != *base.manifest.diskLayerID)
        throw BriselError::message(wrongBaseText);

    std::shared_ptr<MachineSession> session(new MachineSession(folder, std::move(base), parts));
    session->m_config = std::move(config);
    session->m_id = session->m_config.id;
    if (session->m_runtimeFolder.empty()) session->m_runtimeFolder = privateFolder() / "machines" / session->m_id.string();
    std::error_code error;
    session->m_status = fs::exists(folder / savedStateName, error) ? MachineStatus::suspended : MachineStatus::stopped;
    session->m_snapshots = MachineSnapshots::list(folder);
    session->m_toolsVersion = recordedToolsVersion(folder);
    session->diskUsage = int64_t(files::allocatedSize(folder / session->m_config.diskFileName()).value_or(0));

    bool linux = session->m_config.guest == GuestOS::linux;
    if (linux && session->m_config.isTerminalOnly && parts.makeTerminal) {
        session->m_terminal = parts.makeTerminal();
        if (auto& terminal = session->m_terminal) {
            std::weak_ptr<MachineSession> weak = session;
            terminal->setAllowsClipboardWrites(session->m_config.clipboardEnabled);
            terminal->setWaitsForSetup([weak] {
                auto strong = weak.lock();
                return strong && strong->isSettingUp();
            });
            terminal->setOnTryAgain([weak] {
                if (auto strong = weak.lock()) strong->retryTerminal();
            });
        }
    }
    if (linux && !session->m_config.isTerminalOnly && parts.makeLockScreen)
        session->m_lockScreen = parts.makeLockScreen();
    return session;
}

MachineSession::MachineSession(fs::path folder, BaseImage base, Parts parts)
    : m_folder(std::move(folder)), m_base(std::move(base)), m_agentMask(std::make_unique<AgentMask>()),
      m_diskWatch(std::make_shared<DiskWatch>()),
      m_poster(std::move(parts.poster)), m_makeGuest(std::move(parts.makeGuest)),
      m_runtimeFolder(parts.runtimeFolder.value_or(fs::path())) {}

MachineSession::~MachineSession() = default;

void MachineSession::accessed() const { m_subject.accessed(); }

void MachineSession::notify() {
    ++m_observedChanges;
    m_subject.changed();
    refreshTerminalWatch();
}

// One setter shape for every observed property: equal values are stored silently.
#define BRISEL_OBSERVED(Type, getter, setter, member) \
    Type MachineSession::getter() const {             \
        accessed();                                   \
        return member;                                \
    }                                                 \
    void MachineSession::setter(Type value) {         \
        if (value == member) {                        \
            member = std::move(value);                \
            return;                                   \
        }                                             \
        member = std::move(value);                    \
        notify();                                     \
    }

BRISEL_OBSERVED(std::optional<std::string>, lastError, setLastError, m_lastError)
BRISEL_OBSERVED(bool, canRestart, setCanRestart, m_canRestart)
BRISEL_OBSERVED(bool, isQuitting, setQuitting, m_isQuitting)
BRISEL_OBSERVED(SessionAddresses, addresses, setAddresses, m_addresses)
BRISEL_OBSERVED(bool, isSettingUpOffline, setSettingUpOffline, m_isSettingUpOffline)
BRISEL_OBSERVED(std::optional<FileTransfer>, transfer, setTransfer, m_transfer)
BRISEL_OBSERVED(std::optional<std::string>, toolsVersion, setToolsVersion, m_toolsVersion)
BRISEL_OBSERVED(bool, isSetupMaskLifted, setSetupMaskLifted, m_isSetupMaskLifted)
BRISEL_OBSERVED(bool, setupNeedsHelp, setSetupNeedsHelp, m_setupNeedsHelp)
BRISEL_OBSERVED(bool, isReinstallingTools, setReinstallingTools, m_isReinstallingTools)
BRISEL_OBSERVED(int64_t, toolsSetupRequest, setToolsSetupRequest, m_toolsSetupRequest)
#undef BRISEL_OBSERVED

const MachineConfig& MachineSession::config() const {
    accessed();
    return m_config;
}

void MachineSession::setConfig(MachineConfig config) {
    if (config == m_config) {
        m_config = std::move(config);
        return;
    }
    m_config = std::move(config);
    notify();
}

MachineStatus MachineSession::status() const {
    accessed();
    return m_status;
}

void MachineSession::setStatus(MachineStatus status) {
    if (status == m_status) return;
    MachineStatus previous = m_status;
    m_status = status;
    notify();
    statusDidChange(previous);
}

std::optional<double> MachineSession::progress() const {
    accessed();
    return m_progress;
}

void MachineSession::setProgress(std::optional<double> progress) {
    if (progress == m_progress) return;
    m_progress = progress;
    notify();
    if (isInTransition()) sendReport();
}

bool MachineSession::toolsTakeDrops() const {
    accessed();
    return m_toolsTakeDrops;
}

void MachineSession::setToolsTakeDrops(bool value) {
    if (value == m_toolsTakeDrops) return;
    m_toolsTakeDrops = value;
    notify();
    sendReport();
}

std::optional<InstallStatus> MachineSession::installStatus() const {
    accessed();
    return m_installStatus;
}

void MachineSession::setInstallStatus(std::optional<InstallStatus> status) {
    if (status == m_installStatus) return;
    m_installStatus = std::move(status);
    notify();
    sendReport();
}

bool MachineSession::isFirstSetup() const {
    accessed();
    return m_isFirstSetup;
}

void MachineSession::setFirstSetup(bool value) {
    if (value == m_isFirstSetup) return;
    m_isFirstSetup = value;
    notify();
    sendReport();
}

const std::vector<MachineSnapshot>& MachineSession::snapshots() const {
    accessed();
    return m_snapshots;
}

void MachineSession::setSnapshots(std::vector<MachineSnapshot> snapshots) {
    if (snapshots == m_snapshots) return;
    m_snapshots = std::move(snapshots);
    notify();
}

const std::shared_ptr<virtualization::VirtualMachine>& MachineSession::virtualMachine() const {
    accessed();
    return m_virtualMachine;
}

void MachineSession::setVirtualMachine(std::shared_ptr<virtualization::VirtualMachine> machine) {
    if (machine == m_virtualMachine) return;
    m_virtualMachine = std::move(machine);
    notify();
}

void MachineSession::statusDidChange(MachineStatus) {
    MachineStatus now = m_status;
    if (now == MachineStatus::takingSnapshot) {
        if (controlServer) controlServer->releaseInput();
    } else if (now != MachineStatus::running) {
        if (now == MachineStatus::paused) {
            if (controlServer) controlServer->cancelRunningCalls();
        } else if (controlServer) {
            std::optional<std::string> message = controlServer->interruptionMessage(std::string(rawValue(now)));
            controlServer->cancelRunningCalls();
            if (message)
                controlServer->endRunningExecutions(*message);
            else
                controlServer->cancelAllExecutions();
        }
        m_agentMask->dismissPopup();
    }
    if (now != MachineStatus::takingSnapshot && controlServer)
        controlServer->setExecutionsPaused(now == MachineStatus::paused);
    if (m_terminal) m_terminal->setPaused(now == MachineStatus::paused);
    bool held = now != MachineStatus::running;
    if (guestCamera) guestCamera->setHeld(held);
    if (guestBluetooth) guestBluetooth->setHeld(held);
    if (location) location->setHeld(held);
    sendReport();
}

// Derived answers.

bool MachineSession::isActive() const {
    MachineStatus s = status();
    return s != MachineStatus::stopped && s != MachineStatus::suspended;
}

bool MachineSession::isInTransition() const { return isBusy(status()); }

bool MachineSession::isTerminalOnly() const { return config().guest == GuestOS::linux && config().isTerminalOnly; }

bool MachineSession::isSettingUp() const { return installStatus().has_value() || isFirstSetup(); }

bool MachineSession::showsTerminalCover() const {
    return m_terminal && !(showsSetupText && showsSetupText()) && !isSettingUp() &&
           m_agentMask->state() != AgentMaskState::on && m_terminal->preferredMode() == TerminalSession::Mode::terminal &&
           m_terminal->phase() != TerminalSession::Phase::failed;
}

std::set<MachineMenuItem> MachineSession::terminalMenuItems() const {
    if (!m_terminal) return {};
    if ((showsSetupText && showsSetupText()) || isSettingUp() || m_agentMask->state() == AgentMaskState::on) return {};
    auto phase = m_terminal->phase();
    if (m_terminal->preferredMode() == TerminalSession::Mode::screen || phase == TerminalSession::Phase::failed)
        return {MachineMenuItem::showTerminal};
    std::set<MachineMenuItem> items{MachineMenuItem::copy,    MachineMenuItem::selectAll,  MachineMenuItem::bigger,
                                    MachineMenuItem::smaller, MachineMenuItem::actualSize, MachineMenuItem::showScreen};
    bool live = phase == TerminalSession::Phase::connected && !m_terminal->isPaused();
    if (live) items.insert(MachineMenuItem::paste);
    if (live && m_terminal->usesVuzi()) {
        items.insert(MachineMenuItem::find);
        items.insert(MachineMenuItem::clear);
    }
    return items;
}

void MachineSession::refreshTerminalWatch() {
    // Only once a report has said which items the terminal offers is there something to differ from.
    if (!m_terminal || !reportedTerminalItems) return;
    if (terminalMenuItems() != *reportedTerminalItems) sendReport();
}

int64_t MachineSession::effectiveDiskLimit() const {
    if (endsPastDiskLimit) return std::max(config().diskLimit, diskLimitWhileEnding);
    return config().diskLimit;
}

std::string MachineSession::systemTitle() const {
    const BaseManifest& manifest = m_base.manifest;
    if (config().guest == GuestOS::macOS) return "macOS " + manifest.version;
    if (manifest.isInstalledByUser == true) return manifest.version;
    std::string name = "Linux";
    if (manifest.distribution) {
        switch (*manifest.distribution) {
        case LinuxDistribution::ubuntu: name = "Ubuntu"; break;
        case LinuxDistribution::fedora: name = "Fedora"; break;
        case LinuxDistribution::centOS: name = "CentOS Stream"; break;
        case LinuxDistribution::popOS: name = "Pop!_OS"; break;
        case LinuxDistribution::kali: name = "Kali Linux"; break;
        case LinuxDistribution::briselOS: name = "Brisel OS"; break;
        case LinuxDistribution::omarchy: name = "Omarchy"; break;
        }
    }
    return name + " " + manifest.version;
}

std::optional<std::string> MachineSession::snapshotBlockReason() const {
    const std::string& name = config().name;
    if (config().installation)
        return "\u201C" + name + "\u201D is installing its system. Take a snapshot once it's installed.";
    if (isActive() && gpuDevice)
        return "Shut down \u201C" + name +
               "\u201D to take a snapshot. With GPU acceleration, what's running in Linux can't be saved.";
    return std::nullopt;
}

bool MachineSession::acceptsDrops() const { return toolsTakeDrops() && config().dragAndDropEnabled; }

bool MachineSession::dropsThroughTools() const {
    if (config().guest == GuestOS::macOS) return true;
    if (config().guest != GuestOS::linux) return false;
    return toolsFeatures.count("drop") && clipboardChannel && clipboardChannel->hasConnection();
}

bool MachineSession::toolsConnected() const { return toolsListener && toolsListener->hasConnection(); }

bool MachineSession::toolsKeyMatches() const {
    if (!toolsKey) return false;
    if (agentKeys.empty()) return true;
    bool matched = false;
    for (const auto& [port, key] : agentKeys) {
        // Every key is compared whole, so the time taken tells nothing of where a guess went wrong.
        unsigned char difference = key.size() == toolsKey->size() ? 0 : 1;
        size_t length = std::min(key.size(), toolsKey->size());
        for (size_t i = 0; i < length; ++i) difference |= uint8_t(key[i] ^ (*toolsKey)[i]);
        matched |= difference == 0;
    }
    return matched;
}

std::optional<bool> MachineSession::accountCheckState() const {
    if (status() != MachineStatus::running || !toolsConnected() || !toolsFeatures.count("account-check")) return false;
    if (config().guest == GuestOS::linux) return true;
    if (!agentKeys.empty() && toolsKeyMatches()) return true;
    return std::nullopt;
}

std::optional<std::vector<std::string>> MachineSession::usbDeviceList() const {
    if (HostSystem::current().macOSMajorVersion < 27) return std::nullopt;
    return usbAccessories;
}

bool MachineSession::canReinstallTools() const {
    if (config().guest == GuestOS::linux) return true;
    std::optional<std::string> reported;
    if (config().guestVersion) reported = config().guestVersion->name;
    auto major = m_base.majorVersion(reported);
    return !major || *major >= 12;
}

std::optional<std::string> MachineSession::recordedToolsVersion(const fs::path& folder) {
    std::string text;
    try {
        text = readFileContents(folder / toolsConnectedMarker, 1u << 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!isValidUTF8(text)) return std::nullopt;
    const char* space = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The report.

MachineReport MachineSession::report(const std::optional<UUID>& request, const std::optional<std::string>& failure) {
    reportedTerminalItems = m_terminal ? std::optional(terminalMenuItems()) : std::nullopt;
    MachineStatus s = m_status;
    bool running = s == MachineStatus::running;
    bool connected = toolsConnected();
    bool linux = m_config.guest == GuestOS::linux;
    MachineReport r;
    r.id = m_id;
    r.processID = int32_t(::getpid());
    r.status = s;
    r.diskUsage = diskUsage;
    r.lastActive = lastActive;
    r.lastError = m_lastError;
    if (m_canRestart && s == MachineStatus::suspended) r.canRestart = true;
    r.completed = request;
    r.quitting = m_isQuitting;
    r.canReinstallTools = running && canReinstallTools();
    r.fullScreen = window && window->hasWindow() && window->isFullScreen();
    r.failure = failure;
    r.snapshotsRevision = snapshotsRevision;
    r.canDrop = m_toolsTakeDrops && m_config.dragAndDropEnabled && running;
    r.agentConfiguration = agentConfiguration;
    r.installing = m_installStatus;
    if (isInTransition()) r.progress = m_progress;
    r.canChangeAgents = running && connected && toolsFeatures.count("agent-register");
    if (m_config.guest != GuestOS::macOS)
        r.agentApprovalNeeded = false;
    else if (privilegedTools && privilegedTools->hasConnection())
        r.agentApprovalNeeded = false;
    else
        r.agentApprovalNeeded = !toolsFeatures.count("agents-approved");
    if (connected) r.agentStatus = agentStatus;
    r.canCheckAccount = accountCheckState();
    if (m_toolsTakeDrops && m_config.dragAndDropEnabled && !dropsThroughTools()) r.dropsThroughSpice = true;
    r.internetAddress = m_addresses.internet;
    r.localAddress = m_addresses.local;
    r.toolsConnected = connected;
    if (connected) r.guestUser = guestUser;
    r.usbDevices = usbDeviceList();
    if (guestBluetooth) {
        const auto& bluetooth = guestBluetooth->status();
        r.bluetoothDevices = bluetooth ? bluetooth->connected : std::vector<std::string>{};
    }
    if (m_isSettingUpOffline) r.settingUpOffline = true;
    bool terminalOnly = linux && m_config.isTerminalOnly;
    if (terminalOnly) r.terminalReady = terminalReady.has_value();
    if (isSettingUp()) r.settingUp = true;
    if (reportedTerminalItems) {
        std::vector<std::string> names;
        for (MachineMenuItem item : *reportedTerminalItems) names.emplace_back(rawValue(item));
        std::sort(names.begin(), names.end());
        r.terminalItems = std::move(names);
    }
    if (terminalOnly) r.ownWindow = window && window->hasWindow() && (window->isVisible() || window->isMiniaturized());
    if (appsOnMacReport) r.appsOnMac = appsOnMacReport();
    return r;
}

void MachineSession::sendReport(const std::optional<UUID>& request, const std::optional<std::string>& failure) {
    MachineReport value = report(request, failure);
    if (m_poster) m_poster(value);
}

// Session record and finish.

std::string MachineSession::hostOSBuild() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return std::string(name.release) + " " + name.version;
}

void MachineSession::recordSessionHardware(std::optional<MachineHardware> hardware) {
    if (hardware) {
        std::string build = hostOSBuild();
        if (!build.empty()) hardware->macOSBuild = build;
    }
    MachineConfig changed = m_config;
    changed.session = hardware;
    setConfig(std::move(changed));
    try {
        MachineConfigFile::Lock lock(m_folder);
        MachineConfig file;
        try {
            file = MachineConfig::decode(readFileContents(MachineConfigFile::path(m_folder), 16u << 20));
            if (file.account.password.empty()) {
                if (auto kept = KeptPasswords::readKeychainItem(file.id)) file.account.password = *kept;
            }
        } catch (const std::exception&) {
            file = m_config;
        }
        bool clearsPassword = m_config.isProvisioned && !file.account.password.empty() && m_config.account.password.empty();
        if (file.session == hardware && file.isProvisioned == m_config.isProvisioned && !clearsPassword) return;
        file.session = hardware;
        file.isProvisioned = m_config.isProvisioned;
        if (clearsPassword) {
            file.account.password.clear();
            // The password lives in the keychain, not in the file: the setup is over, so it goes there too.
            KeptPasswords::deleteKeychainItem(m_config.id);
        }
        MachineConfigFile::writeLocked(m_folder, std::move(file));
    } catch (const std::exception&) {
        // The in-memory record stands; the next record tries the file again.
    }
}

std::optional<fs::path> MachineSession::installerURL() const {
    if (m_config.guest != GuestOS::linux || m_base.manifest.isInstalledByUser != true) return std::nullopt;
    if (!m_config.installation || !m_config.installation->installer) return std::nullopt;
    if (installerProblem()) return std::nullopt;
    return m_folder / *m_config.installation->installer;
}

std::optional<std::string> MachineSession::installerProblem() const {
    if (!m_config.installation || !m_config.installation->installer) return std::nullopt;
    const std::string& name = *m_config.installation->installer;
    fs::path path(name);
    bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                 name.find('\0') == std::string::npos && path.filename() == path;
    if (plain) return std::nullopt;
    return "The installer of \u201C" + m_config.name +
           "\u201D must be a file inside the VM, so it can't start. Choose the installer again in Settings.";
}

void MachineSession::didStop() {
    endsPastDiskLimit = false;
    removeCopiesFolder(m_id);
    if (auto watch = std::exchange(addressWatch, std::nullopt)) watch->cancel();
    setAddresses({});
    setInstallStatus(std::nullopt);
    setFirstSetup(false);
    setSetupNeedsHelp(false);
    agentConfiguration.reset();
    if (auto server = std::exchange(controlServer, nullptr)) {
        std::optional<std::string> message = server->interruptionMessage("stopped");
        server->cancelRunningCalls();
        if (message)
            server->endRunningExecutions(*message);
        else
            server->cancelAllExecutions();
        for (const auto& [job, outcome] : server->endedJobs()) endedJobs[job] = outcome;
        server->vmStopped();
    }
    ++networkChange;
    ++localNetworkChange;
    setToolsTakeDrops(false);
    setTransfer(std::nullopt);
    gpuDevice.reset();
    if (usbAccessories) {
        usbAccessories.reset();
        notify();
    }
    if (auto camera = std::exchange(guestCamera, nullptr)) {
        camera->stop();
        notify();
    }
    if (auto bluetooth = std::exchange(guestBluetooth, nullptr)) {
        bluetooth->stop();
        notify();
    }
    if (auto source = std::exchange(location, nullptr)) source->stop();
    if (auto tools = std::exchange(m_tools, nullptr)) tools->close();
    toolsListener.reset();
    toolsKey.reset();
    privilegedTools.reset();
    privilegedFeatures.clear();
    agentKeys.clear();
    terminalReady.reset();
    finishTrimWait();
    if (auto watch = std::exchange(setupWatch, std::nullopt)) watch->cancel();
    setSettingUpOffline(false);
    m_diskWatch->stop();
    if (m_isQuitting && window) {
        window->close();
        window.reset();
    }
    setVirtualMachine(nullptr);
    observer.reset();
}

void MachineSession::virtualMachineStopped(const std::optional<std::string>& error) {
    if (m_installStatus && m_config.guest == GuestOS::linux) {
        if (linuxInstallerStopped) linuxInstallerStopped(error);
        return;
    }
    didStop();
    recordSessionHardware(std::nullopt);
    fs::path disk = m_folder / m_config.diskFileName();
    auto installer = installerURL();
    if (error) {
        setLastError(*error);
    } else if (installer && dispatch::continuousNow() - installStart < quickTurnOff &&
               int64_t(files::allocatedSize(disk).value_or(0)) <= untouchedDiskSize) {
        setLastError("\u201C" + m_config.name +
                     "\u201D turned off at once: its ISO didn't start. Choose a Linux ISO for Arm (arm64 or aarch64).");
    }
    diskUsage = int64_t(files::allocatedSize(disk).value_or(0));
    setStatus(MachineStatus::stopped);
    if (!installer) {
        reportAndFinish();
    } else {
        dispatch::spawn(dispatch::main(), checkUserInstall());
    }
}

void MachineSession::retryTerminal() {
    if (!isTerminalOnly()) return;
    if (m_status != MachineStatus::running && m_status != MachineStatus::paused) return;
    if (reconnectTerminal) reconnectTerminal();
}

void MachineSession::reportAndFinish() {
    sendReport();
    if (isRestartingToApply) return;
    if (window && window->hasWindow() && window->isVisible() && !m_isQuitting) return;
    if (onFinish) onFinish();
}

}  // namespace brisel
