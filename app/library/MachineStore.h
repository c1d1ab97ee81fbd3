#pragma once
// The machine library: the machines in the user's order, the extra folders that hold bundles, and
// Library.json that keeps both. Lives on the main thread for the app's life.
#include "app/library/MachineLocation.h"
#include "app/library/Observation.h"
#include "shared/model/LibraryPaths.h"
#include "shared/model/MachineConfig.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

namespace brisel {

class ImportProgress;
class Machine;
struct BaseImage;
struct MachineReport;
struct MachineSettings;
struct SettingsProblems;

// The cancel flag of a move between volumes, shared with its copy.
class MoveCancellation {
public:
    void cancel() {
        std::lock_guard guard(m_lock);
        m_cancelled = true;
    }
    bool isCancelled() const {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

class MachineStore {
public:
    enum class Property { machines, locations, importing, limitPrompt, externalDefaultsRevision, foldersRescanned };

    // Work of neighbours the load runs at its steps; each does nothing until its owner sets it.
    struct Neighbours {
        std::function<void()> reloadImages;     // the Base OS catalogue
        std::function<void()> resumeInstalls;   // installs that were under way
        // Deletion's neighbours: a machine's kept password, its Dock app in the library, its install,
        // the login item (given the machines that remain) and installers no machine needs any more.
        std::function<void(Machine&)> forgetPassword;
        std::function<void(const UUID&)> removeDockApp;
        // Places an arriving machine's Dock app.
        std::function<void(Machine&)> placeDockApp;
        std::function<void(Machine&)> stopInstall;
        std::function<void(const std::vector<std::shared_ptr<Machine>>&)> updateLoginItem;
        std::function<void()> removeUnclaimedInstallers;
        // Checks a machine's kept guest-account password against its guest (after auto sign-in is turned on).
        std::function<void(Machine&)> checkAccount;
        // Cuts an active machine's power and drops its saved session.
        std::function<dispatch::Task<void>(std::shared_ptr<Machine>)> turnOffAndDiscard;
    };

    explicit MachineStore(LibraryPaths paths);
    ~MachineStore();
    MachineStore(const MachineStore&) = delete;
    MachineStore& operator=(const MachineStore&) = delete;

    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void(Property)> observer);
    Neighbours neighbours;

    const LibraryPaths& paths() const { return m_paths; }
    const std::vector<std::shared_ptr<Machine>>& machines() const { return m_machines; }
    const std::vector<MachineLocation>& locations() const { return m_locations; }
    std::set<std::string> pendingFolders;
    int64_t foldersRescanned() const { return m_foldersRescanned; }

    // Reads Library.json, sweeps leftovers, scans every location for bundles and fills `machines`.
    // Failures degrade to a smaller library; the call always returns.
    void load();
    void saveLibrary();
    void add(const std::vector<std::shared_ptr<Machine>>& machines);
    void remove(const std::vector<std::shared_ptr<Machine>>& machines);
    void moveToEnd(const std::shared_ptr<Machine>& machine);
    void reorder(const UUID& moving, const UUID& target);
    std::shared_ptr<Machine> machine(const UUID& id) const;

    // Validates and saves edited settings, then brings the login item and the kept password in line;
    // answers what the checks put back or left out. Throws the configuration's save error.
    SettingsProblems saveSettings(const MachineSettings& settings, Machine& machine);

    // Folders and bundles.
    static std::vector<std::filesystem::path> bundles(const std::filesystem::path& folder);
    void sweepLeftovers();
    static std::filesystem::path moveAside(const std::filesystem::path& item);
    // Removes the item on a utility queue, ignoring errors; waitForRemovals() waits for all of them.
    void removeInBackground(const std::filesystem::path& item);
    void waitForRemovals() const;
    // The machines of the scan in library order: Library.json's order first, the rest oldest first.
    std::vector<std::shared_ptr<Machine>> inLibraryOrder(std::vector<std::shared_ptr<Machine>> scanned) const;

    // Locations.
    std::vector<std::filesystem::path> locationFolders() const;
    bool isLocationFolder(const std::filesystem::path& folder) const;
    void addLocation(const std::filesystem::path& folder);
    // Throws BriselMessage when a machine that is not stopped or suspended runs from there.
    void removeLocation(const MachineLocation& location);
    std::string locationName(const std::filesystem::path& folder) const;

    // Arrivals: bundles that came or went behind the app's back.
    // Rescans the folders: drops machines whose bundle is gone and adopts settled new bundles (a
    // bundle still changing is looked at again 3 seconds later). Never throws.
    void checkArrivals();
    // The machine of a bundle folder, its parent added as a location when needed. Throws BriselMessage
    // for a folder that isn't a machine, or dispatch::Cancelled.
    dispatch::Task<std::shared_ptr<Machine>> adoptArrival(std::filesystem::path folder);
    // Gives copies an identity of their own; answers the machines it changed.
    std::vector<std::shared_ptr<Machine>> makeCopiesOwn(const std::vector<std::shared_ptr<Machine>>& listed,
                                                        const std::vector<std::shared_ptr<Machine>>& arriving);
    void addArrivals(const std::vector<std::shared_ptr<Machine>>& arriving);
    void finishArrivals(const std::vector<std::shared_ptr<Machine>>& arriving);
    // A name none of `compared` (all machines when none) has: the name, the folder's name, or the name
    // with a number.
    std::string copyName(const std::string& name, const std::string& folderName,
                         const std::optional<std::vector<std::shared_ptr<Machine>>>& compared = std::nullopt) const;
    static std::string numberedName(int64_t number, const std::string& name);
    std::optional<dispatch::TaskHandle> arrivalCheck;

    // Machine processes: reports routed to their machine, ends noticed, starts.
    // Applies a report to the machine with its id; a report for a machine not in the library is dropped.
    void deliverReport(const MachineReport& report);
    // Decodes and delivers a report's JSON; one that does not decode is dropped.
    void deliverReport(std::string_view json);
    // processEnded() for every machine whose process has ended.
    void checkEndedProcesses();
    // Asks for checkEndedProcesses on the main queue; any thread.
    void processesChanged();
    // Listens to the machine processes' reports (once) and asks every running one for a report.
    void watchMachineProcesses();
    // Agent control on for every machine, once per user (AgentControlTurnedOnForAll).
    void turnOnAgentControlForAll();
    // Every machine's Dock app brought up to date through the placeDockApp neighbour.
    void refreshDockApps();
    // The app's start of a machine: problems end up in the machine's lastError, a third macOS machine
    // leaves the limit prompt instead of starting. Never throws.
    dispatch::Task<void> start(std::shared_ptr<Machine> machine, bool recovery = false, bool byAgent = false,
                               bool inBackground = false);
    dispatch::Task<void> reset(std::shared_ptr<Machine> machine, bool byAgent);
    dispatch::Task<void> startFresh(std::shared_ptr<Machine> machine);
    // The user's yes to the limit prompt: suspends the proposed machine, then launches the other.
    dispatch::Task<void> suspendOtherAndStart();

    // The one library job at a time: waits (250 ms steps) while another runs, then publishes a new
    // progress as `importing`. The job clears it with setImporting(nullptr) when it ends.
    dispatch::Task<std::shared_ptr<ImportProgress>> beginImport(std::string title,
                                                                std::optional<std::filesystem::path> folder);
    const std::shared_ptr<ImportProgress>& importing() const { return m_importing; }
    void setImporting(std::shared_ptr<ImportProgress> progress);

    // A third macOS machine waiting for the user to let one of the two running ones be suspended.
    struct LimitPrompt {
        UUID id;
        std::shared_ptr<Machine> starting;
        std::shared_ptr<Machine> suspending;
        bool recovery = false;
        bool inBackground = false;
    };
    const std::optional<LimitPrompt>& limitPrompt() const { return m_limitPrompt; }
    void setLimitPrompt(std::optional<LimitPrompt> prompt);

    // Neighbours of the start, each passing the machine through until its owner sets it.
    // The install flow for a machine whose installer isn't prepared yet.
    std::function<dispatch::Task<void>(std::shared_ptr<Machine>)> install;
    // An Agent OS machine may first get a newer Linux.
    std::function<dispatch::Task<void>(std::shared_ptr<Machine>)> updateAgentOSBeforeStart;
    // Opens or selects the machine's terminal tab and starts it there; none while the app has no tabs.
    std::function<dispatch::Task<void>(std::shared_ptr<Machine>)> openTerminalTabAndStart;

    // New machines and clones.
    // "<system> VM <n>", n from the library's size plus one, the first no machine has.
    std::string uniqueName(const std::string& system) const;
    // A machine made from a base image with the asked hardware (kept within its limits), placed in
    // `location` (the library's folder when none). Throws BriselMessage or the file system's error.
    std::shared_ptr<Machine> createMachine(const std::string& name, const BaseImage& base, int64_t cpuCount,
                                           int64_t memoryMB, int64_t diskGB, bool gpuAcceleration,
                                           const std::filesystem::path& baseDisk,
                                           std::optional<std::filesystem::path> location = {});
    // A copy of a stopped machine beside it, with its own identity; follows the source in the list.
    dispatch::Task<std::shared_ptr<Machine>> clone(std::shared_ptr<Machine> source);
    dispatch::Task<std::shared_ptr<Machine>> shutDownAndClone(std::shared_ptr<Machine> source);
    // Brings a running, paused or suspended machine to stopped through its guest's shutdown.
    dispatch::Task<void> shutDownForCopy(std::shared_ptr<Machine> machine, bool forTransfer);
    static dispatch::Task<void> copyBundleForClone(std::filesystem::path source, std::filesystem::path destination,
                                                   MachineConfig config);
    static void copyBundleFiles(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const MachineConfig& config);
    static void writeNewMachineIdentifier(const std::filesystem::path& destination);

    // New bundles and moves.
    // "<folder>/<name>.brisel", or with " 2", " 3", ... until nothing exists there; creates nothing.
    std::filesystem::path newBundleURL(const std::string& name, std::optional<std::filesystem::path> folder = {}) const;
    // Moves a shut-down machine's bundle into `destination`: a rename on the same volume, else a
    // sparse copy into a hidden folder that takes the bundle's place only once complete and durable.
    // Throws BriselMessage, dispatch::Cancelled or the file system's error.
    dispatch::Task<void> move(std::shared_ptr<Machine> machine, std::filesystem::path destination);
    void cancelMove(const Machine& machine);
    void reportMoveProgress(uint64_t done, const std::string& title, uint64_t total, const std::shared_ptr<Machine>& machine);
    std::map<UUID, std::shared_ptr<MoveCancellation>> moves;
    // Free bytes where a move copies to (the model's volumeSpace; tests set their own).
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;

    // Deletion: permanently (moved aside and removed in the background) or to the trash.
    void deleteMachine(const std::shared_ptr<Machine>& machine, bool permanently);
    void deleteNow(const std::shared_ptr<Machine>& machine, bool permanently);
    dispatch::Task<void> closeThenDelete(std::shared_ptr<Machine> machine, bool permanently);
    // Removes the machine program's settings whose keys carry the machine's id.
    void forgetMachineDefaults(const UUID& id);
    // The machine program's settings domain (its bundle identifier).
    std::string machineProgramDomain = "com.dravik.Brisel.Machine";

private:
    void setMachines(std::vector<std::shared_ptr<Machine>> machines);
    void setLocations(std::vector<MachineLocation> locations);
    void machinesChanged(const std::vector<std::shared_ptr<Machine>>& old);

    LibraryPaths m_paths;
    std::vector<std::shared_ptr<Machine>> m_machines;
    std::vector<MachineLocation> m_locations;
    std::optional<LimitPrompt> m_limitPrompt;
    std::shared_ptr<ImportProgress> m_importing;
    int64_t m_foldersRescanned = 0;
    dispatch::Group m_removals;
    ObservationRegistrar m_registrar;
    std::shared_ptr<void> m_reportObservation;
    // Lets the scheduled re-check find out that the store is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace brisel
