#pragma once
// The one object through which a machine process runs a macOS or Linux guest on the virtualization
// layer: its settings and status, the steps every status change runs, the answers the window, toolbar
// and agent server read, the reports it posts to the main app and the hardware record of a run.
// Main queue only.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "shared/link/MachineCommand.h"
#include "shared/model/AgentJournal.h"
#include "machine/devices/LocationSource.h"
#include "machine/devices/MacLocation.h"
#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineReport.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/MachineStatus.h"
#include "shared/model/SnapshotWork.h"
#include "shared/observation/Observable.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
struct BatteryStatus;
class BatteryWatcher;
}
namespace virtualization {
class GuestProgram;
class VirtualMachine;
struct MachineError;
}

namespace brisel {

class AgentMask;
class GuestBluetooth;
class GuestCamera;
class TerminalSession;
class ToolsListener;
class VMControlServer;
class VMWindowController;
class MachineObserver;
class GuestToolsListener;
class DiskWatch;

// The guest's addresses as the toolbar and the report show them.
struct SessionAddresses {
    std::optional<std::string> internet;
    std::optional<std::string> local;
    bool hasInternet = false;
    bool hasLocal = false;
    friend bool operator==(const SessionAddresses&, const SessionAddresses&) = default;
};

// A copy into the guest shown in the window's transfer bar.
struct FileTransfer {
    std::string title;
    double fraction = 0;
    friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};

// The guest said its terminal side is ready.
struct TerminalReady {
    std::string user;
    bool hasTerminfo = false;
    friend bool operator==(const TerminalReady&, const TerminalReady&) = default;
};

class MachineSession : public std::enable_shared_from_this<MachineSession> {
public:
    // Where reports go: the machine link in the product, a recorder in tests.
    using ReportPoster = std::function<void(const MachineReport&)>;

    static constexpr const char* savedStateName = "state.vzvmsave";
    static constexpr const char* toolsConnectedMarker = "tools-connected";

    // The parts a session makes in construction for some machines; the product's come from the
    // machine process, tests give fakes. Each is made only when the machine needs it.
    struct Parts {
        std::function<std::shared_ptr<TerminalSession>()> makeTerminal;
        // The Touch ID unlock of a Linux machine's lock screen; called for Linux machines with a screen.
        std::function<std::shared_ptr<void>()> makeLockScreen;
        ReportPoster poster;
        // What runs as the guest of each run: a sandbox where the host allows one, else a scripted guest.
        std::function<std::shared_ptr<virtualization::GuestProgram>()> makeGuest;
        // Where the run's sockets live; by default a folder of the machine in the user's private folder.
        std::optional<std::filesystem::path> runtimeFolder;
    };

    // Reads the folder's config.json and checks it against the base; throws the reading or decoding
    // error, or BriselError with `wrongBaseText` when the base's disk is not the machine's. Nothing is
    // posted: a suspended session reports when it is first asked or changed.
    static std::shared_ptr<MachineSession> make(const std::filesystem::path& folder, BaseImage base);
    static std::shared_ptr<MachineSession> make(const std::filesystem::path& folder, BaseImage base, Parts parts);
    static constexpr const char* wrongBaseText = "This VM's base.json doesn't match its disk, so it can't start.";

    ~MachineSession();
    MachineSession(const MachineSession&) = delete;
    MachineSession& operator=(const MachineSession&) = delete;

    // Identity.
    const UUID& id() const { return m_id; }
    const std::filesystem::path& folder() const { return m_folder; }
    const BaseImage& base() const { return m_base; }

    // Observed properties: reads are tracked, a write of a different value notifies the session's
    // observers, a write of an equal value stores it and tells nobody. A few changes also run steps:
    // a status change runs the status steps; progress while in transition, the install status, whether
    // the tools take drops, and the first setup each send a report.
    const MachineConfig& config() const;
    void setConfig(MachineConfig config);
    MachineStatus status() const;
    void setStatus(MachineStatus status);
    std::optional<double> progress() const;
    void setProgress(std::optional<double> progress);
    std::optional<std::string> lastError() const;
    void setLastError(std::optional<std::string> error);
    bool canRestart() const;
    void setCanRestart(bool value);
    bool isQuitting() const;
    void setQuitting(bool value);
    SessionAddresses addresses() const;
    void setAddresses(SessionAddresses addresses);
    bool isSettingUpOffline() const;
    void setSettingUpOffline(bool value);
    bool toolsTakeDrops() const;
    void setToolsTakeDrops(bool value);
    std::optional<FileTransfer> transfer() const;
    void setTransfer(std::optional<FileTransfer> transfer);
    std::optional<std::string> toolsVersion() const;
    void setToolsVersion(std::optional<std::string> version);
    std::optional<InstallStatus> installStatus() const;
    void setInstallStatus(std::optional<InstallStatus> status);
    bool isFirstSetup() const;
    void setFirstSetup(bool value);
    bool isSetupMaskLifted() const;
    void setSetupMaskLifted(bool value);
    bool setupNeedsHelp() const;
    void setSetupNeedsHelp(bool value);
    bool isReinstallingTools() const;
    void setReinstallingTools(bool value);
    int64_t toolsSetupRequest() const;
    void setToolsSetupRequest(int64_t value);
    const std::vector<MachineSnapshot>& snapshots() const;
    void setSnapshots(std::vector<MachineSnapshot> snapshots);
    // The framework machine of the current run; observers hear only of another object.
    const std::shared_ptr<virtualization::VirtualMachine>& virtualMachine() const;
    void setVirtualMachine(std::shared_ptr<virtualization::VirtualMachine> machine);
    // Counts the observable writes that notified; a view's cheapest way to know it must redraw.
    uint64_t observedChanges() const { return m_observedChanges; }
    // Records a read in the observed updates running now (every observed getter does this).
    void accessed() const;

    // Plain state the other parts of the session set; changing it tells nobody.
    std::function<void()> onFinish;
    bool inBackground = false;
    Date lastActive = MachineReport::distantPast();
    bool isRestartingToApply = false;
    bool startsInRecovery = false;
    bool windowIsForSetup = false;

    int64_t diskUsage = 0;
    bool isOverDiskLimit = false;
    bool isPausingForDiskLimit = false;
    bool endsPastDiskLimit = false;
    int64_t diskLimitEndings = 0;
    int64_t diskLimitWhileEnding = 0;

    std::shared_ptr<VMWindowController> window;
    // The framework machine's delegate of the current run.
    std::shared_ptr<MachineObserver> observer;
    // When the install of the guest system began.
    dispatch::ContinuousTime installStart = dispatch::continuousNow();
    // Hands a stop during a Linux install to the installer's own handling (the guest-tools side sets it).
    std::function<void(const std::optional<std::string>& error)> linuxInstallerStopped;
    // Incremented by every end of a run, so that network work started before it gives up.
    int64_t networkChange = 0;
    int64_t localNetworkChange = 0;
    std::shared_ptr<ToolsListener> toolsListener;
    std::shared_ptr<ToolsListener> privilegedTools;
    std::shared_ptr<ToolsListener> clipboardChannel;
    std::set<std::string> privilegedFeatures;
    std::set<std::string> toolsFeatures;
    std::optional<std::string> toolsKey;
    std::optional<GuestToolsUser> guestUser;
    std::map<uint32_t, std::string> agentKeys;
    std::optional<CodingAgentConfiguration> agentConfiguration;
    std::optional<CodingAgentStatus> agentStatus;
    std::shared_ptr<VMControlServer> controlServer;
    std::shared_ptr<GuestCamera> guestCamera;
    std::shared_ptr<GuestBluetooth> guestBluetooth;
    std::shared_ptr<LocationSource> location;
    // The Linux GPU device while attached (its presence is what the session reads).
    std::shared_ptr<void> gpuDevice;
    // The names of the USB accessories attached, on hosts that attach them; none elsewhere.
    std::optional<std::vector<std::string>> usbAccessories;
    // The apps-on-Mac parts' report; none without an apps-on-Mac item.
    std::function<std::optional<AppsOnMacReport>()> appsOnMacReport;
    std::optional<TerminalReady> terminalReady;
    std::optional<std::set<MachineMenuItem>> reportedTerminalItems;
    // Whether a setup text covers the guest's screen in the window.
    std::function<bool()> showsSetupText;
    int64_t snapshotsRevision = 0;
    std::shared_ptr<SnapshotWork> snapshotWork;
    std::map<UUID, std::string> endedJobs;

    const std::shared_ptr<TerminalSession>& terminal() const { return m_terminal; }
    const std::shared_ptr<void>& lockScreen() const { return m_lockScreen; }
    AgentMask& agentMask() const { return *m_agentMask; }

    // Derived answers, computed on each read.
    bool isActive() const;
    bool isInTransition() const;
    bool isTerminalOnly() const;
    bool isSettingUp() const;
    bool showsTerminalCover() const;
    std::set<MachineMenuItem> terminalMenuItems() const;
    int64_t effectiveDiskLimit() const;
    std::string systemTitle() const;
    std::optional<std::string> snapshotBlockReason() const;
    bool acceptsDrops() const;
    bool dropsThroughTools() const;
    bool toolsConnected() const;
    bool toolsKeyMatches() const;
    // True, false, or none (neither) for a macOS guest whose tools key isn't known to match.
    std::optional<bool> accountCheckState() const;
    std::optional<std::vector<std::string>> usbDeviceList() const;
    bool canReinstallTools() const;

    // The version recorded in the folder's "tools-connected" marker, trimmed; none when missing or empty.
    static std::optional<std::string> recordedToolsVersion(const std::filesystem::path& folder);

    // Builds the whole report of the session's state now and posts it. Never fails for the caller.
    void sendReport(const std::optional<UUID>& request = {}, const std::optional<std::string>& failure = {});
    MachineReport report(const std::optional<UUID>& request = {}, const std::optional<std::string>& failure = {});

    // Records the hardware of the run that starts now (none: no running or saved session) in memory and
    // in config.json, changing only the session record, the provisioning flag and a password no longer
    // needed, so that settings the app wrote meanwhile survive. Never fails.
    void recordSessionHardware(std::optional<MachineHardware> hardware);
    // Reports, then ends the process unless the window still shows the machine or a restart to apply
    // settings runs.
    void reportAndFinish();

    // Starting a run. Every refusal and failure ends in failStart: the message, the status back to
    // suspended (a saved session waits) or stopped, and the report.
    dispatch::Task<void> start();
    void failStart(const std::string& message);
    // Makes the framework machine of a run (not started) with its delegate and stores it.
    std::shared_ptr<virtualization::VirtualMachine> createVirtualMachine(const MachineHardware& hardware, bool allowsGPU);
    dispatch::Task<void> prepareBoot(bool recovery);
    // The guest program of a run when the process gave none.
    std::shared_ptr<virtualization::GuestProgram> defaultGuest() const;
    dispatch::Task<void> prepareResume();
    void bootFailed(const std::string& description);
    void resumeFailed(const std::exception_ptr& error);
    // Why a saved session couldn't be restored, for the user; `code` is the framework's error code.
    std::string savedSessionFailureText(int code, const std::string& reason) const;
    // The run is up: status running and the services of a running machine.
    void setUpRunningMachine(bool recovery);
    // Whether the Mac's build differs from the one a saved session was made on.
    static bool macOSChangedSince(const std::optional<std::string>& build);
    // The guest tools' connection of the run, when it listens.
    const std::shared_ptr<GuestToolsListener>& tools() const { return m_tools; }
    // A line from the guest tools.
    void toolsLine(const std::string& line);
    // The version a tools hello names: at most 32 letters, digits, "." and "-"; anything else is none.
    static std::optional<std::string> helloVersion(std::string_view line);
    std::function<bool()> isMacLocked;
    // Installing the guest system: the installer's own work comes from the guest-tools side.
    dispatch::Task<void> runInstallation(MachineInstallation installation);
    std::function<dispatch::Task<void>(std::filesystem::path installer)> installLinux;
    std::function<dispatch::Task<void>(std::filesystem::path restoreImage)> installMacOS;
    std::function<dispatch::Task<void>()> finishMacOSInstall;
    int64_t installRuns = 0;
    // Rosetta for a Linux guest that wants it (or was saved with it), installed when the host can.
    dispatch::Task<void> installRosettaIfNeeded();
    std::function<dispatch::Task<void>()> installRosetta;
    // When a resume last succeeded.
    std::optional<dispatch::ContinuousTime> resumedAt;
    bool agentResumeArmed = false;
    bool hasUpdatedTools = false;
    bool keepsToolsFolder = false;

    static constexpr uint32_t toolsPort = 51781;
    static constexpr const char* simulatedBaseText =
        "This is a simulated base for UI testing. It can't boot a virtual machine.";
    static constexpr const char* macLockedText = "This Mac is locked. Unlock it to resume the saved session.";

    // Controlling a run. None fails towards its caller: failures end in lastError.
    bool canPause() const;
    dispatch::Task<void> pause();
    dispatch::Task<void> resume();
    // Tells the guest the Mac's time, when its tools take it.
    void sendTime();

    // Location, battery and time for the guest (one line each on a tools connection).
    bool wantsGuestLocation() const;
    void updateLocation();
    void sendLocation(const MacLocation& place);
    void syncLocationState();
    void updateBattery();
    void sendBattery(const korvane::BatteryStatus& status);
    // The location line's payload: Base64 of the JSON place with sorted keys ("alt" only when known).
    static std::string locationPayload(const MacLocation& place);
    bool locationInUse = false;
    std::optional<LocationSource::Problem> locationProblem;
    std::optional<bool> locationSent;
    std::optional<std::string> batterySent;
    std::shared_ptr<korvane::BatteryWatcher> batteryWatcher;
    // Makes the Mac's location source (the product's reads BRISEL_LOCATION's file).
    std::function<std::shared_ptr<LocationSource>()> makeLocationSource;
    // The connection to the tools' privileged part (the guest-tools side opens it).
    std::shared_ptr<GuestToolsListener> privilegedConnection;
    // Shuts the guest down through its tools, else by the power button; the run ends when the guest has.
    dispatch::Task<void> stop(bool byAgent);
    // Turns the machine off, after the guest gave its free disk space back (at most 5 s).
    dispatch::Task<void> forceStop(bool finishes);
    dispatch::Task<void> reclaimSpace();
    void finishTrimWait();
    dispatch::Task<void> powerOff(bool finishes);
    // Stops and waits up to `timeout` for the run to end; true when it did.
    dispatch::Task<bool> stopAndWait(dispatch::Duration timeout);
    dispatch::Task<void> restart();
    dispatch::Task<void> restartToApply();
    dispatch::Task<void> reset();
    // The main app's commands: each is carried out to its end and answered by one report that carries
    // the request (and, for the snapshot and agent commands, their failure).
    dispatch::Task<void> handleCommand(MachineLink::Command command, std::optional<UUID> request,
                                       std::optional<std::string> argument);
    // Throws away a saved session the user gave up on (one that couldn't be restored), then starts.
    dispatch::Task<void> startFresh();
    // The offline first setup: the disk's growth is sampled every 15 s while the machine runs; when it
    // grew less than 30,000,000 bytes in the last minute (after 12 samples), or after 15 minutes, the
    // network is connected.
    void startSetupWatch();
    static dispatch::Task<void> watchOfflineSetup(std::weak_ptr<MachineSession> session);
    std::optional<dispatch::TaskHandle> setupWatch;
    // The disk's allocated size now (the file's by default).
    std::function<int64_t()> measureDisk;
    static constexpr dispatch::Duration setupTick = std::chrono::seconds(15);
    static constexpr dispatch::Duration setupTimeLimit = std::chrono::seconds(900);
    static constexpr int64_t setupGrowthThreshold = 30000000;
    // The guest's addresses, every 2 s while it runs: the address the host's DHCP service leased to the
    // first card (the second card's when it is on the local network), reported when they change.
    void refreshAddresses();
    void refreshAddresses(const std::filesystem::path& leases);
    bool wantsLocalNetwork() const;
    void startAddressWatch();
    std::optional<dispatch::TaskHandle> addressWatch;
    // The lease file the addresses come from (the host networking service's by default).
    std::optional<std::filesystem::path> leasesFile;
    static constexpr dispatch::Duration addressTick = std::chrono::seconds(2);
    // Closes the window of a machine at rest, and the process.
    void close();
    // Brings the network of an offline first setup up.
    void connectNetwork();
    // Shows the machine window (and the process, when activating).
    void show(bool activate);
    // The user closed the machine window: a running machine pauses, one at rest lets the process end, a
    // running terminal-only machine goes on (in its terminal tab when its window was the active one).
    void windowDidClose();
    std::function<void()> onWindowChange;
    // Asks the main app for this machine's terminal tab (without bringing the app forward).
    std::function<void(const UUID& machine)> openMainAppTerminalTab;
    int64_t agentCommands = 0;
    // Where the machine's Dock icon was last seen.
    std::optional<std::pair<double, double>> dockClick;
    // The drop and agent-registration work of other parts: each answers a failure text or none.
    std::function<dispatch::Task<void>(std::vector<std::filesystem::path> paths)> drop;
    std::function<dispatch::Task<std::optional<std::string>>(std::string word, std::optional<std::string> agent)>
        registerAgent;
    static constexpr const char* agentNeedsToolsText =
        "Start this VM, sign in, and update Brisel Tools before connecting an agent.";

    // Snapshots. A stopped or suspended machine's files are copied while it reads takingSnapshot; a
    // running or paused one is saved, stopped, copied and started again from its saved state.
    bool canTakeSnapshot() const;
    std::string busyText() const;
    dispatch::Task<MachineSnapshot> takeSnapshot(std::string name, std::optional<AgentCall> call);
    // Puts the machine back to a snapshot through the model's all-or-nothing revert, then starts it
    // again when it ran and the snapshot kept what ran, or when an agent asked.
    dispatch::Task<void> revertToSnapshot(std::optional<UUID> snapshot, std::optional<RevertOrigin> request);
    // Stops the framework machine without saving and ends the run.
    dispatch::Task<void> stopAndRelease();
    static constexpr const char* keptStateName = ".state.vzvmsave.kept";

    // Saves the running state into "state.vzvmsave" and ends the run; a machine being installed is turned
    // off and one with the Linux GPU device shut down instead. A failed save leaves no file behind.
    dispatch::Task<void> suspend(bool finishes);
    void beginQuit();
    void cancelQuit();
    // True when the machine no longer runs afterwards.
    dispatch::Task<bool> suspendForQuit();

    // Right after a restore the tools take a moment to come back: operations that need them wait.
    bool awaitsToolsAfterRestore() const;
    dispatch::Task<void> waitForToolsAfterRestore();
    dispatch::Task<void> checkUserInstall();
    // Reads config.json again and applies, in a fixed order, the changed settings that can change under
    // a running machine (a file that can't be read changes nothing).
    void reloadSettings();
    // Tells a macOS guest the scroll direction when it scrolls the other way.
    void sendScrollDirection();
    std::optional<bool> scrollingSent;
    // The Mac's own scroll direction (natural when unknown).
    std::function<bool()> macNaturalScrolling;

    // Settings the guest or the toolbar change: config.json is read under the bundle's lock, changed,
    // written only when something changed, then reloaded and reported. A file that can't be read is
    // left alone quietly; one that can't be written is told to the user.
    void updateSettings(const std::function<void(MachineConfig&)>& change);
    void saveNaturalScrolling(bool natural);
    // A guest's host name (letters, digits, "-" and ".", at most 253 bytes) and system name (printable
    // UTF-8, at most 256 bytes) are kept only when they are that: they come from the guest.
    void saveGuestHostName(const std::string& name);
    void saveGuestVersion(const std::string& name);
    static bool isGuestHostName(std::string_view name);
    static bool isGuestSystemName(std::string_view name);
    static constexpr const char* settingsNotSavedPrefix = "The settings couldn't be saved: ";
    // Whether a trim answer is awaited.
    bool isAwaitingTrim() const { return m_trimWaiter.has_value(); }
    // The Linux install check (the guest-tools side provides it).
    std::function<dispatch::Task<void>()> checkLinuxInstall;
    // Drops the command an agent left for the next start (agent time travel), with the reason.
    std::function<void(const std::string& reason)> dropLeftCommand;
    bool isStoppingInstall = false;
    // The disk limit. The watch reports the disk file's growth; at the limit a running machine is
    // paused with the limit text; a stop or restart at the limit may grow 2 GiB past it for 90 s.
    const std::shared_ptr<DiskWatch>& diskWatch() const { return m_diskWatch; }
    void startDiskWatch();
    void diskUsageChanged(int64_t size);
    void checkDiskLimit();
    dispatch::Task<void> pauseForDiskLimit(std::shared_ptr<virtualization::VirtualMachine> machine, std::string text);
    void allowDiskGrowthWhileEnding();
    std::string diskLimitText() const;
    // Shows the alert of a machine paused at its limit (the window's sheet).
    std::function<void(const std::string& message, const std::string& information)> showAlert;
    static constexpr int64_t growthWhileEnding = 2ll << 30;
    static constexpr dispatch::Duration endingGrace = std::chrono::seconds(90);
    // The per-machine folder of copies into the guest, emptied at every run (owner-only).
    static std::filesystem::path copiesTemporaryFolder(const UUID& id);
    static void prepareCopiesFolder(const UUID& id);
    static void removeCopiesFolder(const UUID& id);
    static constexpr dispatch::Duration trimWait = std::chrono::seconds(5);
    static constexpr dispatch::Duration toolsReturnAfterRestore = std::chrono::seconds(8);

    // The terminal's try-again: only for a terminal-only machine that runs or is paused, whose terminal
    // access the guest-tools side then sets up again (`reconnectTerminal`).
    void retryTerminal();
    std::function<void()> reconnectTerminal;

    // The installer image a user-installed Linux machine boots from: the installation's `installer`,
    // a plain file name inside the machine folder. None for other machines and for any other name.
    std::optional<std::filesystem::path> installerURL() const;
    // Why the installation's installer can't be used: a name that is not a plain file name (an imported
    // bundle could otherwise attach any host file). None when there is nothing wrong.
    std::optional<std::string> installerProblem() const;

    // Releases everything of the run, whatever ended it; the outcome is the caller's. Safe to repeat.
    void didStop();
    // The framework's word that the machine stopped: by itself (no error) or with an error.
    void virtualMachineStopped(const std::optional<std::string>& error);
    // A run that ends at once after starting an installer image on an untouched disk: the image didn't boot.
    static constexpr dispatch::Duration quickTurnOff = std::chrono::seconds(30);
    // The largest disk that still counts as untouched (64 MiB: a fresh disk of exactly that is untouched).
    static constexpr int64_t untouchedDiskSize = 64ll << 20;

    // The Mac's OS build the session's hardware record names; here the host kernel's release and version.
    static std::string hostOSBuild();

private:
    MachineSession(std::filesystem::path folder, BaseImage base, Parts parts);
    void statusDidChange(MachineStatus previous);
    void notify();
    void refreshTerminalWatch();

    UUID m_id;
    std::filesystem::path m_folder;
    BaseImage m_base;
    MachineConfig m_config;
    MachineStatus m_status = MachineStatus::stopped;
    std::optional<double> m_progress;
    std::optional<std::string> m_lastError;
    bool m_canRestart = false;
    bool m_isQuitting = false;
    SessionAddresses m_addresses;
    bool m_isSettingUpOffline = false;
    bool m_toolsTakeDrops = false;
    std::optional<FileTransfer> m_transfer;
    std::optional<std::string> m_toolsVersion;
    std::optional<InstallStatus> m_installStatus;
    bool m_isFirstSetup = false;
    bool m_isSetupMaskLifted = false;
    bool m_setupNeedsHelp = false;
    bool m_isReinstallingTools = false;
    int64_t m_toolsSetupRequest = 0;
    std::vector<MachineSnapshot> m_snapshots;
    std::shared_ptr<virtualization::VirtualMachine> m_virtualMachine;
    std::shared_ptr<GuestToolsListener> m_tools;
    std::shared_ptr<DiskWatch> m_diskWatch;
    dispatch::Task<MachineSnapshot> takeRunningSnapshot(std::string name, std::optional<AgentCall> call);
    dispatch::Task<void> saveStateForSnapshot();
    dispatch::Task<void> goOnAfterSnapshot(bool wasPaused, bool wasSettingUpOffline);
    // Shows the copy's progress every half second until the handle is cancelled.
    dispatch::TaskHandle watchSnapshotProgress(const std::shared_ptr<SnapshotWork>& work);
    // Copies the machine files into a new snapshot while showing the progress.
    dispatch::Task<MachineSnapshot> copyIntoSnapshot(std::string name, std::vector<std::string> agents,
                                                     std::optional<AgentCall> call, std::shared_ptr<SnapshotWork> work);
    // Pauses a running machine and saves its state; the first error, or none.
    dispatch::Task<std::optional<virtualization::MachineError>> pauseAndSave(
        std::shared_ptr<virtualization::VirtualMachine> machine, std::filesystem::path saved);
    std::optional<dispatch::Resume<void>> m_trimWaiter;
    std::optional<dispatch::TaskHandle> m_userInstallCheck;
    bool m_userInstallCheckRunning = false;
    std::function<std::shared_ptr<virtualization::GuestProgram>()> m_makeGuest;
    std::filesystem::path m_runtimeFolder;

    std::shared_ptr<TerminalSession> m_terminal;
    std::shared_ptr<void> m_lockScreen;
    std::unique_ptr<AgentMask> m_agentMask;
    ReportPoster m_poster;
    ObservationSubject m_subject;
    uint64_t m_observedChanges = 0;
};

}  // namespace brisel
