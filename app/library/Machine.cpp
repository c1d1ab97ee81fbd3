#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "platform/workspace/Trash.h"
#include "shared/model/MachineConfigFile.h"
#include "foundation/FoundationError.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/Files.h"

namespace fs = std::filesystem;

namespace brisel {

void raiseLibraryRevision() {
    defaults::Store& store = defaults::mainAppDefaults();
    try {
        store.set("BriselLibraryRevision", store.integer("BriselLibraryRevision").value_or(0) + 1);
    } catch (const FoundationError&) {
        // Readers poll the counter; a setting that can't be written only delays what they notice.
    }
}

Machine::Machine(fs::path folder, MachineConfig config) : m_folder(std::move(folder)), m_config(std::move(config)) {
    std::error_code error;
    m_status = fs::exists(savedSessionURL(), error) ? MachineStatus::suspended : MachineStatus::stopped;
    if (m_status == MachineStatus::stopped && m_config.session) {
        MachineConfig copy = m_config;
        copy.session.reset();
        setConfig(std::move(copy));
    }
    reloadOwnBase();
    setSnapshots(MachineSnapshots::list(m_folder));
    refreshDiskUsage();
}

Machine::~Machine() = default;

ObservationRegistrar::Token Machine::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

void Machine::setFolder(fs::path folder) {
    if (folder == m_folder) return;
    m_folder = std::move(folder);
    m_registrar.notify(int(Property::folder));
    raiseLibraryRevision();
}

void Machine::setConfig(MachineConfig config) {
    if (config == m_config) {
        m_config.unknownKeys = std::move(config.unknownKeys);
        return;
    }
    bool renamed = config.name != m_config.name;
    m_config = std::move(config);
    m_registrar.notify(int(Property::config));
    if (renamed) raiseLibraryRevision();
}

bool Machine::canKeepRunningState() const {
    if (m_config.guest != GuestOS::linux) return true;
    if (!m_config.session) return true;
    return !m_config.session->gpuAcceleration;
}

std::string Machine::systemDescription() const {
    if (m_config.guestVersion) return m_config.guestVersion->name;
    if (m_ownBase) return m_ownBase->displayName();
    std::string kind = m_config.guest == GuestOS::windows ? "Windows" : m_config.guest == GuestOS::linux ? "Linux" : "macOS";
    return kind + " (" + m_config.baseBuild + ")";
}

fs::path Machine::diskURL() const {
    if (m_config.agentOS) return m_folder / "disk.img";
    return m_folder / (m_config.guest == GuestOS::windows ? "disk.qcow2" : "disk.asif");
}

fs::path Machine::savedSessionURL() const {
    return m_folder / (m_config.guest == GuestOS::windows ? "Suspended Session" : "state.vzvmsave");
}

void Machine::refreshDiskUsage() {
    setDiskUsage(int64_t(files::allocatedSize(diskURL()).value_or(0)));
    setIsOverDiskLimit(m_diskUsage >= m_config.diskLimit);
}

MachineConfig Machine::editFile(const std::function<void(MachineConfig&)>& change) {
    bool fileRead = false;
    try {
        return MachineConfigFile::update(m_folder, [&](MachineConfig& config) {
            fileRead = true;
            change(config);
        });
    } catch (const DecodingError&) {
        if (fileRead) throw;
    } catch (const FoundationError&) {
        if (fileRead) throw;
    }
    // The file is missing or damaged: the edit starts from what the app holds.
    MachineConfig copy = m_config;
    change(copy);
    MachineConfigFile::write(m_folder, copy);
    return copy;
}

void Machine::saveConfig(bool keepSession) {
    const MachineConfig& memory = m_config;
    editFile([&](MachineConfig& file) {
        MachineConfig copy = memory;
        // The machine process records these as it learns them from the guest.
        copy.isProvisioned = file.isProvisioned;
        copy.guestVersion = file.guestVersion;
        copy.installation = file.installation;
        copy.basicDisplay = file.basicDisplay;
        copy.displayRepairPending = file.displayRepairPending;
        copy.reinstallsToolsFromDrive = file.reinstallsToolsFromDrive;
        copy.lastDisplayRecovery = file.lastDisplayRecovery;
        copy.displayRecoveries = file.displayRecoveries;
        copy.secureBootApplied = file.secureBootApplied;
        copy.secureBootWaitsForBitLocker = file.secureBootWaitsForBitLocker;
        copy.view = file.view;
        if (file.isProvisioned) copy.account = file.account;
        if (keepSession) copy.session = file.session;
        if (copy.unknownKeys.empty()) copy.unknownKeys = file.unknownKeys;
        file = std::move(copy);
    });
}

void Machine::recordInstallation(const std::optional<MachineInstallation>& installation) {
    reloadOwnBase();
    MachineConfig written = editFile([&](MachineConfig& config) {
        config.installation = installation;
        if (m_ownBase) config.baseBuild = m_ownBase->manifest.build;
    });
    MachineConfig copy = m_config;
    copy.installation = installation;
    setConfig(copy);
    copy.baseBuild = written.baseBuild;
    setConfig(std::move(copy));
}

void Machine::setAccountName(const std::string& name, const std::optional<std::string>& fullName) {
    bool changed = false;
    MachineConfig written;
    // Read first: an equal name writes nothing and posts nothing.
    std::optional<MachineConfig> file;
    try {
        file = MachineConfigFile::read(m_folder);
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
    const GuestAccount& current = file ? file->account : m_config.account;
    if (current.name == name && (!fullName || *fullName == current.fullName)) return;
    written = editFile([&](MachineConfig& config) {
        config.account.name = name;
        if (fullName) config.account.fullName = *fullName;
        changed = true;
    });
    MachineConfig copy = m_config;
    copy.account = written.account;
    setConfig(std::move(copy));
    if (changed && hasLiveProcess()) {
        machineLinkPort().postCommand({"reloadSettings", m_config.id.string(), std::nullopt, std::nullopt});
    }
}

bool Machine::hasLiveProcess() const { return process && !process->isTerminated(); }

std::optional<std::string> Machine::moveProblem() const {
    const std::string& name = m_config.name;
    if (m_moving) return "\u201C" + name + "\u201D is moving already.";
    if (m_status != MachineStatus::stopped) return "Shut \u201C" + name + "\u201D down to move it.";
    if (hasLiveProcess()) return "Close \u201C" + name + "\u201D's window to move it.";
    if (m_preparation || m_isGettingFile || installRun || m_installing) {
        return "Wait for \u201C" + name + "\u201D's install to finish, or stop it, to move it.";
    }
    return std::nullopt;
}

void Machine::moveToTrash() { workspace::moveToTrash(m_folder); }

void Machine::setAutoSignInSetUp(bool value) {
    if (m_config.autoSignInSetUp == value) return;
    MachineConfig copy = m_config;
    copy.autoSignInSetUp = value;
    setConfig(std::move(copy));
    try {
        saveConfig(true);
    } catch (const std::exception&) {
        // Memory holds the new value; the next save writes it.
    }
}

}  // namespace brisel

// Commands, reports, the start and the end of the machine process.

#include "app/library/LibraryLog.h"
#include "shared/model/MachineReport.h"
#include "shared/model/ByteCountText.h"
#include "platform/dispatch/Queue.h"

#include <sys/wait.h>

namespace brisel {

std::optional<std::string> launchFlagsText(bool recovery, bool byAgent, bool inBackground) {
    std::string text;
    auto add = [&](bool flag, const char* word) {
        if (!flag) return;
        if (!text.empty()) text += " ";
        text += word;
    };
    add(recovery, "--recovery");
    add(byAgent, "--by-agent");
    add(inBackground, "--in-background");
    if (text.empty()) return std::nullopt;
    return text;
}

void Machine::post(const std::string& command, std::optional<std::string> argument) {
    machineLinkPort().postCommand({command, m_config.id.string(), std::nullopt, std::move(argument)});
}

dispatch::Task<std::optional<std::string>> Machine::perform(std::string command, std::optional<std::string> argument,
                                                            std::optional<dispatch::Duration> timeout) {
    if (!process) co_return std::nullopt;
    UUID request = UUID::random();
    MachineCommandPost post{command, m_config.id.string(), request.string(), argument};
    // The awaiter is built outside the co_await expression: GCC 12 destroys a temporary lambda's
    // captures twice inside one (the post's texts were freed twice).
    std::function<void(dispatch::Resume<std::optional<std::string>>)> start =
        [this, request, post, timeout](dispatch::Resume<std::optional<std::string>> resume) {
            // Parked before the post, so that an answer that comes at once finds its caller.
            m_pendingRequests.emplace(request, resume);
            machineLinkPort().postCommand(post);
            if (!timeout) return;
            std::weak_ptr<bool> alive = m_alive;
            dispatch::main().asyncAfter(*timeout, [this, alive, request] {
                if (alive.expired()) return;
                auto it = m_pendingRequests.find(request);
                if (it == m_pendingRequests.end()) return;
                auto waiter = it->second;
                m_pendingRequests.erase(it);
                waiter(std::optional<std::string>("The VM didn't answer. Check Brisel Tools inside it, then try again."));
            });
        };
    auto answer = dispatch::completion<std::optional<std::string>>(std::move(start));
    std::optional<std::string> failure = co_await answer;
    co_return failure;
}

void Machine::applyReport(const MachineReport& report) {
    if (!process || process->pid() != report.processID) process = MachineProcess::adopt(report.processID, m_folder);
    processQuits = report.quitting.value_or(false);
    setStatus(report.status);
    if (isActive(report.status) || report.lastError) isLaunching = false;
    setCanDrop(report.canDrop.value_or(false));
    setDropsThroughSpice(report.dropsThroughSpice.value_or(false));
    setCanReinstallTools(report.canReinstallTools.value_or(false));
    setInternetAddress(report.internetAddress);
    setLocalAddress(report.localAddress);
    setToolsConnected(report.toolsConnected.value_or(false));
    setUsbDevices(report.usbDevices.value_or(std::vector<std::string>{}));
    setBluetoothDevices(report.bluetoothDevices);
    setIsFullScreen(report.fullScreen.value_or(false));
    setIsSettingUpOffline(report.settingUpOffline.value_or(false));
    setTerminalReady(report.terminalReady.value_or(false));
    setHasOwnWindow(report.ownWindow.value_or(false));
    setIsSettingUp(report.settingUp.value_or(false));
    appsOnMac = report.appsOnMac;
    sharedFoldersDrive = report.sharedFoldersDrive;
    agentConfiguration = report.agentConfiguration;
    setToolsChangeAgents(report.canChangeAgents.value_or(false));
    setAgentApprovalNeeded(report.agentApprovalNeeded.value_or(false));
    agentStatus = report.agentStatus;
    setInstalling(report.installing);
    switch (report.status) {
    case MachineStatus::starting:
    case MachineStatus::saving:
    case MachineStatus::stopping:
    case MachineStatus::takingSnapshot:
    case MachineStatus::reverting: setProgress(report.progress); break;
    default: setProgress(std::nullopt); break;
    }
    setDiskUsage(report.diskUsage);
    setIsOverDiskLimit(m_diskUsage >= m_config.diskLimit);
    setLastError(report.lastError);
    setCanRestart(report.canRestart.value_or(false));
    lastActive = std::max(lastActive, report.lastActive);
    reloadConfigFromDisk();
    if (report.snapshotsRevision && snapshotsRevision != report.snapshotsRevision) {
        snapshotsRevision = report.snapshotsRevision;
        setSnapshots(MachineSnapshots::list(m_folder));
    }
    bool gone = !process || process->isTerminated();
    if (!isActive(m_status) && gone) {
        process.reset();
        followName();
    }
    if (report.completed) {
        if (auto it = m_pendingRequests.find(*report.completed); it != m_pendingRequests.end()) {
            auto waiter = it->second;
            m_pendingRequests.erase(it);
            waiter(report.failure);
        }
    }
    if (isActive(m_status) && (!process || process->isTerminated())) processEnded();
}

void Machine::reloadConfigFromDisk() {
    MachineConfig file;
    try {
        file = MachineConfigFile::read(m_folder);
    } catch (const DecodingError&) {
        return;
    } catch (const FoundationError&) {
        return;
    }
    if (file == m_config) return;
    MachineConfig comparison = file;
    comparison.session = m_config.session;
    comparison.isProvisioned = m_config.isProvisioned;
    comparison.guestVersion = m_config.guestVersion;
    comparison.installation = m_config.installation;
    comparison.basicDisplay = m_config.basicDisplay;
    comparison.displayRepairPending = m_config.displayRepairPending;
    comparison.reinstallsToolsFromDrive = m_config.reinstallsToolsFromDrive;
    comparison.lastDisplayRecovery = m_config.lastDisplayRecovery;
    comparison.displayRecoveries = m_config.displayRecoveries;
    comparison.secureBootApplied = m_config.secureBootApplied;
    comparison.secureBootWaitsForBitLocker = m_config.secureBootWaitsForBitLocker;
    comparison.view = m_config.view;
    if (!(comparison == m_config)) noteExternalSettingsChange();
    setConfig(std::move(file));
    setIsOverDiskLimit(m_diskUsage >= m_config.diskLimit);
}

void Machine::reloadSnapshots() {
    setSnapshots(MachineSnapshots::list(m_folder));
    if (hasLiveProcess()) post("reloadSnapshots");
}

void Machine::processEnded() {
    bool wasLaunching = isLaunching;
    isLaunching = false;
    processQuits = false;
    setInstalling(std::nullopt);
    setProgress(std::nullopt);
    agentConfiguration.reset();
    setToolsChangeAgents(false);
    setAgentApprovalNeeded(false);
    agentStatus = CodingAgentStatus{};
    if (process) process->reap();
    process.reset();
    setCanDrop(false);
    setDropsThroughSpice(false);
    setCanReinstallTools(false);
    setInternetAddress(std::nullopt);
    setLocalAddress(std::nullopt);
    setToolsConnected(false);
    setUsbDevices({});
    setBluetoothDevices(std::nullopt);
    setIsFullScreen(false);
    setIsSettingUpOffline(false);
    setTerminalReady(false);
    setHasOwnWindow(false);
    setIsSettingUp(false);
    appsOnMac.reset();
    sharedFoldersDrive.reset();
    auto waiting = std::move(m_pendingRequests);
    m_pendingRequests.clear();
    for (auto& [request, waiter] : waiting) waiter(std::optional<std::string>(curlyQuoted(m_config.name) + " quit before it was done."));
    snapshotsRevision.reset();
    setSnapshots(MachineSnapshots::list(m_folder));
    if (isActive(m_status)) {
        libraryLog(m_config.name + ": its process ended without saying so, while " + std::string(rawValue(m_status)) +
                   "; it crashed or was force quit");
        reloadConfigFromDisk();
        std::error_code error;
        if (fs::exists(savedSessionURL(), error)) {
            setStatus(MachineStatus::suspended);
        } else {
            setStatus(MachineStatus::stopped);
            if (m_config.session) {
                forgetSession();
                setLastError(curlyQuoted(m_config.name) + " quit unexpectedly. Unsaved work inside the VM is lost.");
            }
        }
        if (wasLaunching && !m_lastError) {
            setLastError(curlyQuoted(m_config.name) +
                         " couldn't start. If it's on another disk, check System Settings \u203A Privacy & Security \u203A Files and Folders, then start it again.");
        }
    }
    followName();
    refreshDiskUsage();
}

void Machine::forgetSession() {
    MachineConfig copy = m_config;
    copy.session.reset();
    setConfig(copy);
    try {
        saveConfig(false);
    } catch (const std::exception&) {
    }
}

std::optional<std::string> Machine::compressionBlock() const {
    if (m_compressions <= 0) return std::nullopt;
    return curlyQuoted(m_config.name) + " is being compressed for transfer. Start it once that's done.";
}

void Machine::reportDiskLimit() {
    std::string text = "This VM reached its disk limit of " + fileByteCountText(uint64_t(std::max<int64_t>(0, m_config.diskLimit))) +
                       ". Raise the limit in Settings to continue.";
    setLastError(text);
    diskLimitError = text;
}

void Machine::recheckDiskLimit() {
    setIsOverDiskLimit(m_diskUsage >= m_config.diskLimit);
    if (m_isOverDiskLimit) {
        reportDiskLimit();
    } else if (diskLimitError && m_lastError == diskLimitError) {
        setLastError(std::nullopt);
        diskLimitError.reset();
    }
}

bool Machine::opensAsTerminal() const {
    if (m_config.agentOS) return true;
    return m_config.guest == GuestOS::linux && m_config.isTerminalOnly && !m_config.installation && !m_installing &&
           !m_isSettingUp && m_config.isProvisioned;
}

dispatch::Task<void> Machine::launch(BaseImage base, bool recovery, bool byAgent, bool inBackground) {
    if (isActive(m_status)) {
        if (!inBackground) reveal(true);
        co_return;
    }
    if (auto block = compressionBlock()) {
        setLastError(*block);
        co_return;
    }
    if (base.manifest.isSimulated) {
        setLastError(BriselMessage::simulatedBase().text());
        co_return;
    }
    refreshDiskUsage();
    if (m_diskUsage >= m_config.diskLimit) {
        reportDiskLimit();
        co_return;
    }
    std::weak_ptr<bool> alive = m_alive;
    if (process) {
        if (processQuits) {
            auto deadline = dispatch::now() + std::chrono::seconds(60);
            while (process && !process->isTerminated() && dispatch::now() < deadline) {
                try {
                    co_await dispatch::sleep(std::chrono::milliseconds(100));
                } catch (const dispatch::Cancelled&) {
                }
                if (alive.expired()) co_return;
            }
            if (isActive(m_status)) co_return;
        }
        if (process && process->isTerminated()) processEnded();
        if (process && !process->isTerminated()) {
            isLaunching = false;
            setLastError(std::nullopt);
            lastActive = std::chrono::system_clock::now();
            (void)co_await perform("start", launchFlagsText(recovery, byAgent, inBackground));
            co_return;
        }
    }
    MachineStatus before = m_status;
    setStatus(MachineStatus::starting);
    isLaunching = true;
    setLastError(std::nullopt);
    setCanRestart(false);
    lastActive = std::chrono::system_clock::now();
    std::vector<std::string> arguments = {"--machine", m_folder.string(), "--base", base.folder.string()};
    if (recovery) arguments.push_back("--recovery");
    if (byAgent) arguments.push_back("--by-agent");
    if (inBackground) arguments.push_back("--in-background");
    try {
        auto started = startMachineProgram(arguments);
        if (process) co_return;  // a report of the new process came first
        if (m_status == MachineStatus::starting) {
            process = started;
            if (process->isTerminated()) processEnded();
        }
    } catch (const std::system_error& error) {
        setStatus(before);
        isLaunching = false;
        setLastError("The virtual machine couldn't be started: " + error.code().message() + ".");
    }
}

}  // namespace brisel
