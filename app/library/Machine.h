#pragma once
// The main app's object for one machine bundle: it mirrors what the machine process reports, keeps its
// configuration in step with config.json (which the process writes too) and tells observers of every
// real change.
#include "app/library/CodingAgentCatalogue.h"
#include "app/library/MachineLimits.h"
#include "app/library/MachineStatus.h"
#include "shared/model/MachineReport.h"
#include "app/library/Observation.h"
#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineSnapshots.h"
#include "platform/dispatch/Task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

// The text of a launch's flags as the start command carries it, none when no flag is set.
std::optional<std::string> launchFlagsText(bool recovery, bool byAgent, bool inBackground);

struct SnapshotWork;
struct MachineSettings;
class MachineProcess;
struct MachineReport;

class Machine {
public:
    enum class Property {
        folder, config, status, diskUsage, isOverDiskLimit, lastError, canRestart, externalSettingsRevision, ownBase,
        snapshots, installing, progress, preparation, isGettingFile, failedGettingFile, moving, compressions, canDrop,
        dropsThroughSpice, canReinstallTools, internetAddress, localAddress, toolsConnected, usbDevices,
        bluetoothDevices, isFullScreen, isSettingUpOffline, terminalReady, hasOwnWindow, isSettingUp,
        toolsChangeAgents, agentApprovalNeeded, agentLocation, agentResult, agentChange, hostAgentEntries,
    };
    enum class AgentLocation { guest, host };
    // The agent entry change under way; no agent: the approval of the tools' root part.
    struct AgentChange {
        std::optional<CodingAgent> agent;
        AgentLocation location = AgentLocation::guest;
        bool removing = false;
        bool operator==(const AgentChange&) const = default;
    };
    struct AgentResult {
        std::string message;
        bool failed = false;
        bool operator==(const AgentResult&) const = default;
    };

    Machine(std::filesystem::path folder, MachineConfig config);
    ~Machine();

    // A complete bundle at `folder` from a base system kept in the library, with the prepared main disk
    // moved in. A failure removes the half-made folder and throws the failed step's error.
    static std::shared_ptr<Machine> create(const MachineSettings& settings, const std::filesystem::path& folder,
                                           const BaseImage& base, const std::filesystem::path& disk);
    // A Windows machine's firmware variable store: the app's empty store, 64 MiB long. `resource` is the
    // store to copy (the app bundle's "edk2-arm-vars.fd" when empty).
    static void makeWindowsFirmwareVariables(const std::filesystem::path& destination,
                                             std::filesystem::path resource = {});
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void(Property)> observer);

    // Observed properties: a getter, and a setter that notifies only when the value differs.
#define BRISEL_MACHINE_PROPERTY(Type, name, Name)                                  \
    const Type& name() const { return m_##name; }                                  \
    void set##Name(Type value) { write(m_##name, std::move(value), Property::name); }
    BRISEL_MACHINE_PROPERTY(MachineStatus, status, Status)
    BRISEL_MACHINE_PROPERTY(int64_t, diskUsage, DiskUsage)
    BRISEL_MACHINE_PROPERTY(bool, isOverDiskLimit, IsOverDiskLimit)
    BRISEL_MACHINE_PROPERTY(std::optional<std::string>, lastError, LastError)
    BRISEL_MACHINE_PROPERTY(bool, canRestart, CanRestart)
    BRISEL_MACHINE_PROPERTY(int64_t, externalSettingsRevision, ExternalSettingsRevision)
    BRISEL_MACHINE_PROPERTY(std::optional<BaseImage>, ownBase, OwnBase)
    BRISEL_MACHINE_PROPERTY(std::vector<MachineSnapshot>, snapshots, Snapshots)
    BRISEL_MACHINE_PROPERTY(std::optional<InstallStatus>, installing, Installing)
    BRISEL_MACHINE_PROPERTY(std::optional<double>, progress, Progress)
    BRISEL_MACHINE_PROPERTY(std::optional<InstallStatus>, preparation, Preparation)
    BRISEL_MACHINE_PROPERTY(bool, isGettingFile, IsGettingFile)
    BRISEL_MACHINE_PROPERTY(bool, failedGettingFile, FailedGettingFile)
    BRISEL_MACHINE_PROPERTY(std::optional<InstallStatus>, moving, Moving)
    BRISEL_MACHINE_PROPERTY(int64_t, compressions, Compressions)
    BRISEL_MACHINE_PROPERTY(bool, canDrop, CanDrop)
    BRISEL_MACHINE_PROPERTY(bool, dropsThroughSpice, DropsThroughSpice)
    BRISEL_MACHINE_PROPERTY(bool, canReinstallTools, CanReinstallTools)
    BRISEL_MACHINE_PROPERTY(std::optional<std::string>, internetAddress, InternetAddress)
    BRISEL_MACHINE_PROPERTY(std::optional<std::string>, localAddress, LocalAddress)
    BRISEL_MACHINE_PROPERTY(bool, toolsConnected, ToolsConnected)
    BRISEL_MACHINE_PROPERTY(std::vector<std::string>, usbDevices, UsbDevices)
    BRISEL_MACHINE_PROPERTY(std::optional<std::vector<std::string>>, bluetoothDevices, BluetoothDevices)
    BRISEL_MACHINE_PROPERTY(bool, isFullScreen, IsFullScreen)
    BRISEL_MACHINE_PROPERTY(bool, isSettingUpOffline, IsSettingUpOffline)
    BRISEL_MACHINE_PROPERTY(bool, terminalReady, TerminalReady)
    BRISEL_MACHINE_PROPERTY(bool, hasOwnWindow, HasOwnWindow)
    BRISEL_MACHINE_PROPERTY(bool, isSettingUp, IsSettingUp)
    BRISEL_MACHINE_PROPERTY(bool, toolsChangeAgents, ToolsChangeAgents)
    BRISEL_MACHINE_PROPERTY(bool, agentApprovalNeeded, AgentApprovalNeeded)
    BRISEL_MACHINE_PROPERTY(std::optional<AgentResult>, agentResult, AgentResult)
    BRISEL_MACHINE_PROPERTY(std::optional<AgentChange>, agentChange, AgentChange)
    using AgentEntries = std::map<CodingAgent, CodingAgentEntry>;
    BRISEL_MACHINE_PROPERTY(AgentEntries, hostAgentEntries, HostAgentEntries)
#undef BRISEL_MACHINE_PROPERTY
    AgentLocation agentLocation() const { return m_agentLocation; }
    // Moving to the other place clears the last change's outcome.
    void setAgentLocation(AgentLocation location) {
        if (location == m_agentLocation) return;
        write(m_agentLocation, location, Property::agentLocation);
        setAgentResult(std::nullopt);
    }

    // Agents' entries of this machine (its tool server in a coding agent's settings).
    dispatch::Task<bool> addToAgent(CodingAgent agent, AgentLocation location);
    dispatch::Task<void> removeFromAgent(CodingAgent agent, AgentLocation location);
    dispatch::Task<void> allowToolsAsRoot();
    dispatch::Task<void> refreshAgentEntries(AgentLocation location);
    CodingAgentEntry agentEntry(CodingAgent agent, AgentLocation location) const;
    bool canChangeAgentsNow() const;
    AgentServerCommand agentServerCommand() const;
    std::string agentServerName() const;
    static const char* startFirstText;

    // The two properties whose change also raises the library revision (BriselLibraryRevision), which
    // the agents' library server reads: a new folder, and a configuration with another name.
    const std::filesystem::path& folder() const { return m_folder; }
    void setFolder(std::filesystem::path folder);
    const MachineConfig& config() const { return m_config; }
    void setConfig(MachineConfig config);

    const UUID& id() const { return m_config.id; }
    bool isInstallingMacOS() const { return m_installing && m_config.guest == GuestOS::macOS; }
    bool canKeepRunningState() const;
    bool needsAccountPassword() const { return !m_config.isProvisioned && m_config.account.password.empty(); }
    // The one-line description of the machine's system for lists and summaries.
    std::string systemDescription() const;

    // config.json written from memory, with the fields the machine process owns taken from the file.
    void saveConfig(bool keepSession);
    void recordInstallation(const std::optional<MachineInstallation>& installation);
    void setAccountName(const std::string& name, const std::optional<std::string>& fullName);
    void setAutoSignInSetUp(bool value);
    void noteExternalSettingsChange() { setExternalSettingsRevision(m_externalSettingsRevision + 1); }
    void reloadOwnBase() { setOwnBase(BaseImage::load(m_folder)); }

    // The main disk's allocated size into diskUsage, and isOverDiskLimit from it.
    void refreshDiskUsage();
    std::filesystem::path diskURL() const;
    // "Suspended Session" for Windows guests, "state.vzvmsave" for the others.
    std::filesystem::path savedSessionURL() const;

    // Commands. perform() posts the command with a new request id and waits for the report that
    // completes it, its own time-out or the process's end; the answer is the failure text, if any.
    dispatch::Task<std::optional<std::string>> perform(std::string command, std::optional<std::string> argument = {},
                                                       std::optional<dispatch::Duration> timeout = {});
    // Posts a command that expects no answer.
    void post(const std::string& command, std::optional<std::string> argument = {});

    // Reports and the process's end.
    void applyReport(const MachineReport& report);
    void reloadConfigFromDisk();
    void reloadSnapshots();
    void processEnded();

    // Starting: a new machine process, or the start command to one that still runs idle. Refusals and
    // failures end up in lastError.
    dispatch::Task<void> launch(BaseImage base, bool recovery, bool byAgent, bool inBackground);
    std::optional<std::string> compressionBlock() const;
    void recheckDiskLimit();
    void reportDiskLimit();
    bool opensAsTerminal() const;
    // Writes config.json without the recorded session; a failed write is ignored.
    void forgetSession();
    // Opens or selects the machine's terminal tab and brings the terminal window forward; false when
    // the app has no terminal tabs. Set by the terminal tabs.
    std::function<bool()> showTerminalTab;
    // What the process reported of the windows and the agents' entries.
    std::optional<AppsOnMacReport> appsOnMac;
    std::optional<SharedFoldersDrive> sharedFoldersDrive;
    std::optional<CodingAgentConfiguration> agentConfiguration;
    std::optional<CodingAgentStatus> agentStatus;
    // Edits and window actions.
    // Writes edited settings into the configuration and config.json; a failed save puts the previous
    // configuration back and throws the save's error. Unchanged settings write and post nothing.
    void applySettings(const MachineSettings& settings);
    // Lets the bundle folder follow the machine's name while it is at rest; throws the file system's
    // error when the move fails.
    void rename();
    // Brings the machine forward: its terminal tab, or the machine process's window.
    void reveal(bool show);
    dispatch::Task<void> restart(bool byAgent);
    void drop(const std::vector<std::filesystem::path>& files, bool show);
    std::vector<MachineHardware::Setting> pendingChanges() const;
    // Power operations and disk space.
    dispatch::Task<void> reset(BaseImage base, bool byAgent);
    // Asks the process to stop at once; one that hasn't ended 10 seconds later is killed.
    dispatch::Task<void> forceStop();
    // True when a live process took the command; otherwise the store starts a new process.
    dispatch::Task<bool> startFresh();
    void discardSavedSession();
    bool canReclaimDiskSpace() const;
    // The bytes a running Windows guest gave back; throws BriselMessage.
    dispatch::Task<int64_t> reclaimDiskSpace();

    // Snapshots: the machine process does the work while it runs, the app otherwise. Refusals and
    // failures are thrown as BriselMessage, a cancelled take as dispatch::Cancelled.
    dispatch::Task<void> takeSnapshot(std::string name);
    dispatch::Task<void> revertSnapshot(MachineSnapshot snapshot);
    dispatch::Task<void> cancelSnapshotWork();
    void renameSnapshot(const MachineSnapshot& snapshot, const std::string& name);
    SnapshotSpace snapshotSpace() const;

    // The ranges its processors, memory and disk may take; none without its own base.json.
    std::optional<MachineLimits> limits(const HostFacts& host = HostFacts::current()) const;

    // Plain state that no view watches.
    std::shared_ptr<SnapshotWork> snapshotWork;
    std::optional<UUID> installRun;
    std::chrono::system_clock::time_point lastActive{};
    bool processQuits = false;
    bool isLaunching = false;
    std::optional<std::string> diskLimitError;
    std::optional<int64_t> snapshotsRevision;
    // The machine process, once the app started or found it; cleared when it ends.
    std::shared_ptr<MachineProcess> process;
    bool hasLiveProcess() const;

    // Why the machine can't move between locations now, or none.
    std::optional<std::string> moveProblem() const;
    // Relocation and identity.
    // Points the machine at its bundle's new folder and re-reads what the bundle holds.
    void moved(const std::filesystem::path& folder);
    // Brings a machine's Dock app up to date after its folder moved; set by the app's shell.
    static inline std::function<void(const Machine&)> refreshDockApp;
    // Makes a copied bundle a machine of its own: a new id and/or MAC address, no session, stopped.
    // Throws the write's error with nothing changed.
    void giveNewIdentity(bool newID, bool newMACAddress);
    void saveName(const std::string& name);
    void setView(MachineView view);
    void applyDefaultNetwork();
    // Throws the account check's or the write's error.
    void setAccount(const std::string& name, const std::string& password);
    // Moves the bundle to the desktop's trash; throws std::system_error.
    void moveToTrash();

private:
    template <class T>
    void write(T& field, T value, Property property) {
        if (field == value) return;
        field = std::move(value);
        m_registrar.notify(int(property));
    }
    // Reads config.json (the in-memory configuration when it can't be read), applies `change`, writes
    // it under the file's lock and returns what was written. Write errors are thrown.
    MachineConfig editFile(const std::function<void(MachineConfig&)>& change);
    // rename() once the machine comes to rest; a failed move is logged and the folder stays.
    void followName();

    std::filesystem::path m_folder;
    MachineConfig m_config;
    MachineStatus m_status = MachineStatus::stopped;
    int64_t m_diskUsage = 0;
    bool m_isOverDiskLimit = false;
    std::optional<std::string> m_lastError;
    bool m_canRestart = false;
    int64_t m_externalSettingsRevision = 0;
    std::optional<BaseImage> m_ownBase;
    std::vector<MachineSnapshot> m_snapshots;
    std::optional<InstallStatus> m_installing;
    std::optional<double> m_progress;
    std::optional<InstallStatus> m_preparation;
    bool m_isGettingFile = false;
    bool m_failedGettingFile = false;
    std::optional<InstallStatus> m_moving;
    int64_t m_compressions = 0;
    bool m_canDrop = false;
    bool m_dropsThroughSpice = false;
    bool m_canReinstallTools = false;
    std::optional<std::string> m_internetAddress;
    std::optional<std::string> m_localAddress;
    bool m_toolsConnected = false;
    std::vector<std::string> m_usbDevices;
    std::optional<std::vector<std::string>> m_bluetoothDevices;
    bool m_isFullScreen = false;
    bool m_isSettingUpOffline = false;
    bool m_terminalReady = false;
    bool m_hasOwnWindow = false;
    bool m_isSettingUp = false;
    bool m_toolsChangeAgents = false;
    bool m_agentApprovalNeeded = false;
    AgentLocation m_agentLocation = AgentLocation::guest;
    std::optional<AgentResult> m_agentResult;
    std::optional<AgentChange> m_agentChange;
    AgentEntries m_hostAgentEntries;
    std::map<UUID, dispatch::Resume<std::optional<std::string>>> m_pendingRequests;
    // Lets timers and waits that outlive the object find out that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    ObservationRegistrar m_registrar;

public:
    size_t pendingRequestCount() const { return m_pendingRequests.size(); }
};

// The integer setting the library's revision lives under, in the main app's domain.
void raiseLibraryRevision();

}  // namespace brisel
