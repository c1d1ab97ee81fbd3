#pragma once
// The one object through which a machine process runs a Windows guest on Korvane: its state, the
// status model with the steps every status change runs, the answers the window, toolbar and agent
// server read, and the machine reports it posts to the main app. Main queue only.
#include "foundation/UUID.h"
#include "hypervisor/engine/VirtualMachine.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineReport.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/MachineStatus.h"
#include "shared/model/SharedFoldersDrive.h"
#include "shared/model/SnapshotWork.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/TimerSource.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane {
class VmnetInterface;
struct StopReason;
}

namespace brisel {

class ProgressWatch;
class WindowsClipboard;
class WindowsWindowController;
class WindowsSignIn;

// The tools set-up step the toolbar offers: from the drive or after a restart, for a machine imported
// from another program (its name) or for one whose tools are to be reinstalled from the drive.
struct ToolsSetup {
    enum class Kind { drive, restart, windowsDrive, windowsRestart };
    Kind kind = Kind::drive;
    std::optional<std::string> source;
    friend bool operator==(const ToolsSetup&, const ToolsSetup&) = default;
};

// What the set-up cover shows while Windows installs or sets itself up.
struct SetupMask {
    std::string title;
    std::optional<double> fraction;
    std::string system;
    friend bool operator==(const SetupMask&, const SetupMask&) = default;
};

// The guest's addresses as the toolbar and the report show them.
struct GuestAddresses {
    std::optional<std::string> internet;
    std::optional<std::string> local;
    bool hasInternet = false;
    bool hasLocal = false;
    friend bool operator==(const GuestAddresses&, const GuestAddresses&) = default;
};

class WindowsSession : public std::enable_shared_from_this<WindowsSession> {
public:
    // Where reports go: the machine link in the product, a recorder in tests.
    using ReportPoster = std::function<void(const MachineReport&)>;

    // The folder holding a saved machine.
    static constexpr const char* savedSessionName = "Suspended Session";
    static constexpr const char* toolsConnectedMarker = "tools-connected";

    // Reads the folder's config.json; throws the reading or decoding error, and then no session
    // exists. A folder with a saved machine gives a suspended session, whose first report is posted
    // here; otherwise the session is stopped and nothing is posted.
    static std::shared_ptr<WindowsSession> make(const std::filesystem::path& folder, BaseImage base);
    static std::shared_ptr<WindowsSession> make(const std::filesystem::path& folder, BaseImage base,
                                                ReportPoster poster);

    WindowsSession(const WindowsSession&) = delete;
    WindowsSession& operator=(const WindowsSession&) = delete;

    // Identity and configuration.
    const UUID& id() const { return m_id; }
    const std::filesystem::path& folder() const { return m_folder; }
    const BaseImage& base() const { return m_base; }
    const MachineConfig& config() const { return m_config; }
    const std::string& name() const { return m_config.name; }
    void setConfig(MachineConfig config);

    // Status. Assigning the current value does nothing; another value runs the status-change steps.
    MachineStatus status() const { return m_status; }
    void setStatus(MachineStatus status);
    // Anything but stopped and suspended.
    bool isActive() const;

    // State the other parts of the session set.
    std::optional<std::string> lastError;
    Date lastActive = MachineReport::distantPast();
    bool inBackground = false;
    bool isQuitting = false;
    bool isTearingDown = false;
    bool isRestartingToApply = false;
    int agentCommands = 0;
    std::function<void()> onFinish;

    std::shared_ptr<korvane::VirtualMachine> virtualMachine;
    std::shared_ptr<WindowsWindowController> window;
    // Windows was moved to its 2D driver for a save while quitting and has not been moved back.
    bool isOn2DForQuit = false;
    // Host interfaces of the main card and of the second card on the local network among machines.
    std::shared_ptr<korvane::VmnetInterface> networkInterface;
    std::shared_ptr<korvane::VmnetInterface> localNetworkInterface;
    // The local-network interface of a run that restarts to apply settings, taken by the next run.
    std::shared_ptr<korvane::VmnetInterface> keptLocalNetworkInterface;
    // Raised by every network change and every tear-down, so that network work still in flight can
    // tell it has been overtaken.
    int64_t networkChange = 0;
    std::shared_ptr<WindowsClipboard> clipboard;
    std::shared_ptr<WindowsSignIn> signIn;

    bool hasConnectedTools = false;
    bool hasToolsDrive = false;
    // Raised to ask the window to show the tools set-up help; a hello sets it back to 0.
    int toolsSetupRequest = 0;
    bool gameHoldsMouse = false;
    // This run uses Windows' basic display instead of the 3D driver.
    bool runsBasicDisplay = false;
    // Set while the tools are away; the first connection announcing its features consumes it.
    bool agentResumeArmed = false;
    std::optional<InstallStatus> installStatus;
    std::optional<double> progress;
    std::shared_ptr<ProgressWatch> progressWatch;
    bool isSetupMaskLifted = false;
    bool setupNeedsHelp = false;
    int64_t diskUsage = 0;
    bool isReclaimingSpace = false;
    // Display health.
    std::optional<dispatch::TimerSource> displayWatch;
    int displayNothingChecks = 0;
    bool isRestartingForDisplay = false;

    // The limit message while the disk is at its limit.
    std::optional<std::string> diskLimitError;
    // Windows is shutting down or restarting at its limit: the limit waits meanwhile.
    bool endsPastDiskLimit = false;
    // Counts those endings, so that an older ending's grace can't end a newer one's.
    int diskLimitEndings = 0;
    GuestAddresses addresses;
    std::optional<CodingAgentConfiguration> agentConfiguration;
    std::optional<CodingAgentStatus> agentStatus;
    std::optional<SharedFoldersDrive> sharedFoldersDrive;
    std::shared_ptr<SnapshotWork> snapshotWork;
    // Guest command jobs that ended, by job, waiting for the next control server.
    std::map<UUID, std::string> endedJobs;
    int64_t snapshotsRevision = 0;

    const std::vector<MachineSnapshot>& snapshots() const { return m_snapshots; }
    void setSnapshots(std::vector<MachineSnapshot> snapshots) { m_snapshots = std::move(snapshots); }

    // Derived answers.
    bool toolsConnected() const;
    bool toolsHaveFeature(const std::string& word) const;
    // Drag and drop of files for a feature word ("drop", "dragout").
    bool allowsDragAndDrop(const std::string& word) const;
    bool canReclaimSpace() const;
    bool canReinstallTools() const;
    std::optional<ToolsSetup> toolsSetup() const;
    std::optional<SetupMask> setupMask() const;

    // Whether the second card should be on the local network among machines: networking on, the local
    // network chosen, no installation under way and the main card not already host-only.
    bool wantsLocalNetwork() const;

    // What the guest's addresses are found from. A host-only card's address is the one seen on the
    // wire, else the one the host's DHCP service leased to the card's MAC address.
    struct AddressSources {
        bool networkEnabled = true;
        bool hasMachine = false;
        bool mainHostOnly = false;
        std::optional<std::string> mainSeen;
        std::array<uint8_t, 6> mainMAC{};
        bool localInUse = false;
        std::optional<std::string> localSeen;
        std::array<uint8_t, 6> localMAC{};
    };
    static GuestAddresses addressesFrom(const AddressSources& sources, const std::filesystem::path& leases);
    // Recomputes `addresses` from the machine and the host's lease file; a change is stored and reported.
    void refreshAddresses();
    void refreshAddresses(const std::filesystem::path& leases);

    // What one start carries from deciding to building the machine.
    struct StartPlan {
        // The saved session is restored, not booted fresh.
        bool restoring = false;
        // The saved session was made with Windows moved to its 2D driver: it goes back to 3D after the restore.
        bool switchesTo3D = false;
        MachineHardware hardware;
        std::optional<std::filesystem::path> toolsDisk;
    };
    // Whether a start restores: only a suspended machine whose saved session holds a saved machine.
    bool restoresSavedSession() const;
    // The restore decision and the hardware: a restored machine gets the hardware it was saved with,
    // whatever the settings say now. A restore never attaches the tools disk.
    StartPlan planStart(std::optional<std::filesystem::path> toolsDisk) const;
    // The Korvane configuration of a start before the devices are added: firmware, variables, system
    // disk, hardware, the tools disk as USB disk, TPM state, network identity, shared folders, and the
    // installation's media while an installation with a known installer runs (for a restore too, so a
    // session saved mid-installation gets them back).
    korvane::VirtualMachine::Configuration machineConfiguration(
        const StartPlan& plan, const std::filesystem::path& firmware,
        std::optional<std::vector<korvane::FolderShare>> shares) const;
    // The rest of the configuration from the settings and the plan: network, sound, display, port
    // forwards, battery, location and hardware identity. The Secure Boot state is left for the boot's
    // own decision.
    void completeConfiguration(korvane::VirtualMachine::Configuration& configuration, StartPlan& plan) const;
    // Whether the tools last seen in this machine were at least 0.41, the first that handle a battery:
    // from the "tools-connected" marker; a missing, unreadable or empty one says no.
    bool toolsVersionAtLeast041() const;

    // The firmware a machine boots with; the machine library gives it for the base.
    std::filesystem::path firmware;
    // Brings a stopped or suspended machine to running: the checks, the restore or fresh boot, the
    // Korvane machine and its links, and the run. Never fails for the caller: the outcome is the status,
    // `lastError` and the reports. On a machine already active it only shows the window.
    dispatch::Task<void> start();
    // Builds the machine off the main queue, restoring the saved session in `saved` when given; the
    // await gives the error that stopped it, or none.
    static dispatch::detail::CompletionAwaiter<std::exception_ptr> prepareInBackground(
        std::shared_ptr<korvane::VirtualMachine> machine, std::optional<std::filesystem::path> saved);
    // What the session does when Korvane reports that the machine stopped by itself.
    void machineStopped(const korvane::StopReason& reason);
    // Undoes the links a start made for a machine that did not get to run.
    void tearDownLinks();

    // Why a start can't go on while an installation's installer is not known yet; none otherwise.
    std::optional<std::string> installerMissingMessage() const;

    // Settings-file updates: each reads config.json under the bundle's configuration lock, changes the
    // named fields, writes only when something changed and then reloads the settings from the file, so
    // that what the app wrote meanwhile survives and `config` always equals the file. A file that can't be
    // read is left alone quietly; one that can't be written is told to the user.
    void updateSettings(const std::function<void(MachineConfig&)>& change);
    void clearBitLockerWait();
    void saveGuestVersion(const std::string& name, const std::string& build);
    void setReinstallsToolsFromDrive(bool reinstalls);
    void clearDisplayRepair(bool alsoBasicDisplay);
    void saveGuestHostName(const std::optional<std::string>& name);
    void leaveBasicDisplay();
    void setSecureBootApplied(bool applied);
    void recordDisplayRecovery(int64_t count);
    // Quieter: the in-memory field first, then the file's when it differs; failures are dropped.
    void rememberSessionHardware(const std::optional<MachineHardware>& hardware);
    void rememberView(MachineView view);

    // Rereads config.json and applies what changed; an unreadable file changes nothing.
    void reloadSettings();

    static constexpr const char* settingsNotSavedPrefix = "The settings couldn't be saved: ";

    // The tools line channel's handlers, installed once per machine on `clipboard`; each holds the
    // session weakly.
    void installToolsHandlers();
    // A hello starts a new tools process: nothing asked of the previous one will be answered.
    void toolsSaidHello(const std::optional<std::string>& version);
    void toolsConnectionChanged();
    void failAgentRequests();
    // A version the tools may give: at most 32 bytes of digits, letters, "." and "-". Anything else is
    // not stored in the bundle, where the app and the next start read it.
    static bool isToolsVersion(const std::string& version);

    // The disk limit: at or past it a running machine is paused and told why; below it the message goes.
    void checkDiskLimit();
    // Before Windows is asked to end at its limit: it may write while it ends, for a grace after which a
    // machine still running is paused again.
    void endingPastDiskLimit();
    // A machine paused by the limit must run to shut down.
    void resumeIfPaused();
    static constexpr dispatch::Duration diskLimitGrace = std::chrono::seconds(90);
    static std::string diskLimitMessage(int64_t limit);

    // The ended jobs saved with a session, so that an agent learns after the resume why its job ended.
    // Nothing is written for none (an older file stays); write failures are ignored.
    static constexpr const char* endedJobsName = "ended-jobs.json";
    static void saveEndedJobs(const std::map<UUID, std::string>& jobs, const std::filesystem::path& folder);
    // A missing or malformed file gives none; members not named by a job id are skipped.
    static std::map<UUID, std::string> loadEndedJobs(const std::filesystem::path& folder);
    static std::map<UUID, std::string> decodeEndedJobs(std::string_view text);

    // The display watchdog: a Windows display that shows nothing for 30 ticks of 2 s in a row is
    // recovered; a run on the basic display is not watched.
    static constexpr dispatch::Duration displayTick = std::chrono::seconds(2);
    static constexpr int blankTicksBeforeRecovery = 30;
    // Recoveries closer together than this count as one series.
    static constexpr double recoverySeries = 1800;
    void startDisplayWatch();
    void checkDisplay();
    // Stops the watch, counts and logs the recovery and records it in the settings; the second in a
    // series moves Windows to the basic display while the tools repair the driver.
    void recoverDisplay();
    // What the window says about the display, or none.
    std::optional<std::string> displayNotice() const;

    // Whether a snapshot may be offered now, and why not when the machine itself is the reason.
    bool canTakeSnapshot() const;
    std::optional<std::string> snapshotBlockReason() const;

    // A snapshot of a stopped or suspended machine: its files (and a saved session) are copied while
    // the status reads takingSnapshot, with the copy's progress shown; a cancel or failure leaves no
    // snapshot and the status as it was. Refused while another snapshot or a start, save, stop or
    // revert runs, and when the volume lacks the room.
    dispatch::Task<MachineSnapshot> takeSnapshotOfStoppedMachine(std::string name, std::optional<AgentCall> call);
    std::string busyMessage() const;

    // Quitting the process: the window goes, and a cancelled quit brings it back (and Windows' 3D driver
    // when a save for the quit had moved Windows to 2D).
    void beginQuit();
    void cancelQuit();
    // Drops the command an agent left for the next start, with the reason, when the machine is ended
    // from outside; set by the agent time travel.
    std::function<void(const std::string& reason)> dropLeftCommand;

    // Asks Windows to shut down: through its tools when they can take it, else by the power button.
    // Returns at once (after a start under way has ended); the machine's end is handled when Korvane
    // reports it, and nothing presses the button again later.
    dispatch::Task<void> stop();
    // Turns the machine off, waits for Korvane to report it and tears the run down; `finishing` then
    // lets the process end unless a window shows the machine. Nothing happens without a machine.
    dispatch::Task<void> forceStop(bool finishing);
    // A polite stop, then up to `limit` for the machine to go; answers whether it went. The machine
    // is left as it is when it did not.
    dispatch::Task<bool> stopAndWait(dispatch::Duration limit);
    // Restarts Windows through its tools when they can, else shuts it down and starts it again.
    dispatch::Task<void> restart();
    // Shuts Windows down (waiting up to 90 s), rereads the settings and starts again; a Windows that
    // did not end in time is left running. The process stays meanwhile.
    dispatch::Task<void> restartToApply();
    // Turns the machine off (or drops its saved session), rereads the settings and starts fresh.
    dispatch::Task<void> reset();
    static constexpr dispatch::Duration restartShutdownLimit = std::chrono::seconds(90);
    // A restart an agent inside Windows asks for: why it can't be done now, or none; and doing it.
    std::optional<std::string> agentRestartProblem() const;
    void agentRestart();
    static constexpr const char* agentRestartRefusal =
        "Brisel Tools in Windows can't restart it now. Sign in to Windows, or try again in a moment.";
    // Whether the tools in the machine can take a "shutdown" line (and "restart", when they say so).
    bool toolsCanShutDown() const;
    bool toolsCanRestart() const;

    // Lets go of everything a run of the machine made, in order, so the next start begins clean. After
    // a suspend the hardware recorded for the saved session stays; after any other end it is cleared.
    // The caller sets the status afterwards.
    void tearDown(bool afterSuspend);
    // Removes a saved session that is no longer needed: it is moved aside at once (so the name is free
    // for the next save) and deleted in the background. Failures to delete are ignored.
    void discardSavedSession();
    // Moves the saved session aside (deleting it in the background); the error when it could not.
    std::error_code moveSavedSessionAside();
    static constexpr const char* savedSessionNotRemovedPrefix = "The saved session couldn't be removed: ";
    // After a stopped machine was torn down: reports, then ends the process unless the window still
    // shows the machine (and the process isn't quitting) or the machine restarts to apply settings.
    void finishUnlessShown();

    // The session's own files of a saved session, written after Korvane saved the machine into `folder`:
    // the screen picture, the marker that Windows goes back to 3D after the restore, the pending file
    // offer and the ended jobs. Each is optional and a failure to write one is ignored: the saved
    // session is usable without it.
    static void writeSavedSessionFiles(const std::filesystem::path& folder,
                                       const std::optional<std::vector<uint8_t>>& screenPNG, bool switchesTo3D,
                                       const std::optional<std::string>& offer,
                                       const std::map<UUID, std::string>& endedJobs);
    // The pending file offer saved with a session; none when there is none or it can't be read.
    static std::optional<std::string> savedClipboardOffer(const std::filesystem::path& folder);

    // Ends a start that could not go on: the message for the user, the status back to suspended when a
    // saved machine waits (else stopped), the window for the apps mode, and the process's end unless a
    // window shows the machine.
    void failStart(const std::string& message);
    // A start that ends early in the apps-on-the-Mac view still shows its message in the machine window.
    void showForAppsIfNeeded();

    // Sets the snapshot's cancel flag; nothing without a snapshot under way.
    void cancelSnapshot();
    // A watch's show closure: holds the session weakly and sets `progress` when it differs.
    std::function<void(double)> progressShower();
    // Ends the progress of a start, save, snapshot or revert with an outcome text.
    void endProgressWatch(const std::string& outcome);

    // Builds the report of the session's state now and posts it. Never fails for the caller.
    void sendReport(const std::optional<UUID>& completed = {}, const std::optional<std::string>& failure = {});
    MachineReport report(const std::optional<UUID>& completed = {},
                         const std::optional<std::string>& failure = {}) const;

    // The text a status change ends a progress with.
    static std::string statusLabel(MachineStatus status);

private:
    WindowsSession(std::filesystem::path folder, BaseImage base, ReportPoster poster);
    void runStatusChangeSteps(MachineStatus previous);
    // Until a start under way has ended.
    dispatch::Task<void> waitWhileStarting();

    UUID m_id;
    std::filesystem::path m_folder;
    BaseImage m_base;
    MachineConfig m_config;
    MachineStatus m_status = MachineStatus::stopped;
    std::vector<MachineSnapshot> m_snapshots;
    ReportPoster m_poster;
};

}  // namespace brisel
