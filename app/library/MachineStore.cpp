#include "app/library/MachineStore.h"

#include "app/library/LibraryFile.h"
#include "app/library/LibraryLog.h"
#include "app/library/Machine.h"
#include "app/library/MachineSettings.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfigFile.h"
#include "foundation/FoundationError.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;

namespace brisel {

namespace {

std::vector<fs::path> listFolder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    if (error) return entries;
    for (; it != end; it.increment(error)) {
        if (error) break;
        entries.push_back(it->path());
    }
    return entries;
}

std::set<UUID> idsOf(const std::vector<std::shared_ptr<Machine>>& machines) {
    std::set<UUID> ids;
    for (const auto& machine : machines) ids.insert(machine->id());
    return ids;
}

}  // namespace

MachineStore::MachineStore(LibraryPaths paths) : m_paths(std::move(paths)) {}

MachineStore::~MachineStore() {
    if (arrivalCheck) arrivalCheck->cancel();
}

ObservationRegistrar::Token MachineStore::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

std::shared_ptr<Machine> MachineStore::machine(const UUID& id) const {
    for (const auto& machine : m_machines) {
        if (machine->id() == id) return machine;
    }
    return nullptr;
}

void MachineStore::setMachines(std::vector<std::shared_ptr<Machine>> machines) {
    std::vector<std::shared_ptr<Machine>> old = std::move(m_machines);
    m_machines = std::move(machines);
    m_registrar.notify(int(Property::machines));
    machinesChanged(old);
}

void MachineStore::setLocations(std::vector<MachineLocation> locations) {
    if (locations == m_locations) return;
    m_locations = std::move(locations);
    m_registrar.notify(int(Property::locations));
}

void MachineStore::machinesChanged(const std::vector<std::shared_ptr<Machine>>& old) {
    if (idsOf(old) != idsOf(m_machines)) raiseLibraryRevision();
}

void MachineStore::load() {
    try {
        m_paths.createFolders();
    } catch (const fs::filesystem_error&) {
        // The scan then finds nothing in a folder that isn't there.
    }
    std::optional<LibraryFile> file = LibraryFile::read(m_paths.libraryFile());
    setLocations(file ? file->locations : std::vector<MachineLocation>{});
    sweepLeftovers();
    if (neighbours.reloadImages) neighbours.reloadImages();

    std::optional<LibraryFile> ordered = LibraryFile::read(m_paths.libraryFile());
    std::vector<std::shared_ptr<Machine>> scanned;
    for (const fs::path& folder : locationFolders()) {
        for (const fs::path& bundle : bundles(folder)) {
            try {
                // Through MachineConfigFile::read, never by decoding config.json here: it first
                // rolls back a revert that a killed process left half done.
                scanned.push_back(std::make_shared<Machine>(bundle, MachineConfigFile::read(bundle)));
            } catch (const DecodingError&) {
            } catch (const FoundationError&) {
            }
        }
    }
    std::set<UUID> known;
    if (ordered) known.insert(ordered->order.begin(), ordered->order.end());
    else known = idsOf(scanned);

    setMachines(inLibraryOrder(std::move(scanned)));
    if (!ordered) saveLibrary();
    turnOnAgentControlForAll();
    refreshDockApps();
    watchMachineProcesses();

    makeCopiesOwn(m_machines, {});
    std::vector<std::shared_ptr<Machine>> arrivals;
    for (const auto& machine : m_machines) {
        if (!known.contains(machine->id())) arrivals.push_back(machine);
    }
    if (!arrivals.empty()) addArrivals(arrivals);
    if (neighbours.resumeInstalls) neighbours.resumeInstalls();
}

void MachineStore::saveLibrary() {
    LibraryFile file;
    for (const auto& machine : m_machines) file.order.push_back(machine->id());
    file.locations = m_locations;
    try {
        file.write(m_paths.libraryFile());
    } catch (const FoundationError&) {
        // The previous file stays; the library in memory is what counts until the next save.
    }
}

void MachineStore::add(const std::vector<std::shared_ptr<Machine>>& machines) {
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    for (const auto& machine : machines) {
        if (std::find(list.begin(), list.end(), machine) == list.end()) list.push_back(machine);
    }
    setMachines(std::move(list));
    saveLibrary();
}

void MachineStore::remove(const std::vector<std::shared_ptr<Machine>>& machines) {
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    std::erase_if(list, [&](const auto& machine) {
        return std::find(machines.begin(), machines.end(), machine) != machines.end();
    });
    setMachines(std::move(list));
    saveLibrary();
}

void MachineStore::moveToEnd(const std::shared_ptr<Machine>& machine) {
    auto it = std::find(m_machines.begin(), m_machines.end(), machine);
    if (it == m_machines.end() || it + 1 == m_machines.end()) return;
    // One write: a removal and an insertion as two would each change the set of ids and raise the
    // library revision twice for a move that changes nothing but the order.
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    list.erase(list.begin() + (it - m_machines.begin()));
    list.push_back(machine);
    setMachines(std::move(list));
    saveLibrary();
}

void MachineStore::reorder(const UUID& moving, const UUID& target) {
    if (moving == target) return;
    auto indexOf = [&](const UUID& id) -> std::optional<size_t> {
        for (size_t i = 0; i < m_machines.size(); ++i) {
            if (m_machines[i]->id() == id) return i;
        }
        return std::nullopt;
    };
    auto i = indexOf(moving);
    if (!i) return;
    auto j = indexOf(target);
    if (!j) return;
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    std::shared_ptr<Machine> machine = list[*i];
    list.erase(list.begin() + ptrdiff_t(*i));
    list.insert(list.begin() + ptrdiff_t(std::min(*j, list.size())), machine);
    setMachines(std::move(list));
    saveLibrary();
}

std::vector<fs::path> MachineStore::bundles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const fs::path& entry : listFolder(folder)) {
        std::string name = entry.filename().string();
        if (entry.extension() == ".brisel" && !name.starts_with(".")) found.push_back(entry);
    }
    return found;
}

fs::path MachineStore::moveAside(const fs::path& item) {
    fs::path target = item.parent_path() / ("." + UUID::random().string() + ".deleting");
    fs::rename(item, target);
    return target;
}

void MachineStore::removeInBackground(const fs::path& item) {
    dispatch::global(dispatch::QoS::utility).async(m_removals, [item] {
        std::error_code error;
        fs::remove_all(item, error);
    });
}

void MachineStore::waitForRemovals() const { m_removals.wait(); }

void MachineStore::sweepLeftovers() {
    std::vector<fs::path> entries;
    for (const fs::path& folder : locationFolders()) {
        std::vector<fs::path> list = listFolder(folder);
        entries.insert(entries.end(), list.begin(), list.end());
    }
    static const std::set<std::string> leftovers = {".brisel", ".import", ".moving", ".deleting"};
    for (const fs::path& entry : entries) {
        std::string name = entry.filename().string();
        if (!name.starts_with(".") || !leftovers.contains(entry.extension().string())) continue;
        libraryLog("Removing " + name + ", left by a VM that was being added or deleted");
        if (entry.extension() == ".deleting") {
            removeInBackground(entry);
            continue;
        }
        try {
            removeInBackground(moveAside(entry));
        } catch (const fs::filesystem_error&) {
            // It stays until the next load tries again.
        }
    }
}

std::vector<std::shared_ptr<Machine>> MachineStore::inLibraryOrder(std::vector<std::shared_ptr<Machine>> scanned) const {
    std::stable_sort(scanned.begin(), scanned.end(),
                     [](const auto& a, const auto& b) { return a->config().createdAt < b->config().createdAt; });
    std::optional<LibraryFile> file = LibraryFile::read(m_paths.libraryFile());
    if (!file || file->order.empty()) return scanned;
    std::map<UUID, size_t> position;
    for (size_t i = 0; i < file->order.size(); ++i) position.emplace(file->order[i], i);
    auto positionOf = [&](const std::shared_ptr<Machine>& machine) {
        auto it = position.find(machine->id());
        return it == position.end() ? file->order.size() : it->second;
    };
    std::stable_sort(scanned.begin(), scanned.end(),
                     [&](const auto& a, const auto& b) { return positionOf(a) < positionOf(b); });
    return scanned;
}

std::vector<fs::path> MachineStore::locationFolders() const {
    std::vector<fs::path> folders = {standardized(m_paths.virtualMachines())};
    for (const MachineLocation& location : m_locations) {
        if (auto folder = location.resolvedURL()) folders.push_back(*folder);
    }
    return folders;
}

bool MachineStore::isLocationFolder(const fs::path& folder) const {
    fs::path path = standardized(folder);
    for (const fs::path& known : locationFolders()) {
        if (standardized(known) == path) return true;
    }
    return false;
}

void MachineStore::addLocation(const fs::path& folder) {
    if (isLocationFolder(folder)) return;
    std::vector<MachineLocation> list = m_locations;
    list.push_back(MachineLocation::make(folder));
    setLocations(std::move(list));
    saveLibrary();
    checkArrivals();
}

void MachineStore::removeLocation(const MachineLocation& location) {
    if (auto folder = location.resolvedURL()) {
        for (const auto& machine : m_machines) {
            if (isActive(machine->status()) && standardized(machine->folder().parent_path()) == standardized(*folder)) {
                throw BriselMessage("\u201C" + machine->config().name + "\u201D runs from there. Shut it down first.");
            }
        }
    }
    std::vector<MachineLocation> list = m_locations;
    std::erase(list, location);
    setLocations(std::move(list));
    saveLibrary();
    checkArrivals();
}

std::string MachineStore::locationName(const fs::path& folder) const {
    fs::path path = standardized(folder);
    if (path == standardized(m_paths.virtualMachines())) return "Brisel";
    for (const MachineLocation& location : m_locations) {
        if (auto resolved = location.resolvedURL(); resolved && standardized(*resolved) == path) {
            return location.displayName();
        }
    }
    return path.filename().string();
}

}  // namespace brisel

// Moves and deletion.

#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "platform/dispatch/MainLoop.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/ModelFiles.h"
#include "shared/model/SmallFunctions.h"
#include "shared/model/SparseFiles.h"
#include "foundation/JSONFile.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/Files.h"
#include "platform/workspace/Volumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

namespace brisel {

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    size_t start = text.find_first_not_of(space);
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(space) - start + 1);
}

void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

}  // namespace

fs::path MachineStore::newBundleURL(const std::string& name, std::optional<fs::path> folder) const {
    fs::path parent = folder ? *folder : m_paths.virtualMachines();
    std::string base = trimmed(name);
    for (char& c : base) {
        if (c == '/' || c == ':') c = '-';
    }
    fs::path candidate = parent / (base + ".brisel");
    std::error_code error;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n) {
        candidate = parent / (base + " " + std::to_string(n) + ".brisel");
    }
    return candidate;
}

void MachineStore::cancelMove(const Machine& machine) {
    if (auto it = moves.find(machine.id()); it != moves.end()) it->second->cancel();
}

void MachineStore::reportMoveProgress(uint64_t done, const std::string& title, uint64_t total,
                                      const std::shared_ptr<Machine>& machine) {
    InstallStatus status;
    status.title = title;
    status.detail = fileByteCountText(std::min(done, total)) + " of " + fileByteCountText(total);
    if (total >= 1) status.fraction = std::min(1.0, double(done) / double(total));
    std::weak_ptr<Machine> weak = machine;
    auto apply = [weak, status] {
        auto machine = weak.lock();
        if (machine && machine->moving()) machine->setMoving(status);
    };
    if (dispatch::isMainThread()) apply();
    else dispatch::main().async(apply);
}

dispatch::Task<void> MachineStore::move(std::shared_ptr<Machine> machine, fs::path destination) {
    if (auto blocker = machine->moveProblem()) throw BriselMessage(*blocker);
    fs::path source = machine->folder();
    if (standardized(source.parent_path()) == standardized(destination)) co_return;
    const std::string name = machine->config().name;
    fs::path target = newBundleURL(name, destination);

    if (workspace::sameVolume(source, destination)) {
        fs::rename(source, target);
        machine->moved(target);
        moveToEnd(machine);
        co_return;
    }

    const std::string title = "Moving to " + locationName(destination) + "\u2026";
    const UUID id = machine->id();
    machine->setMoving(InstallStatus{title, std::nullopt, std::nullopt});
    auto cancellation = std::make_shared<MoveCancellation>();
    moves[id] = cancellation;
    struct EndOfMove {
        MachineStore* store;
        std::shared_ptr<Machine> machine;
        UUID id;
        ~EndOfMove() {
            machine->setMoving(std::nullopt);
            store->moves.erase(id);
        }
    } end{this, machine, id};

    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    uint64_t size = SparseFiles::dataSize(source);
    co_await dispatch::resumeOn(dispatch::main());

    std::optional<uint64_t> free = freeSpace ? freeSpace(destination) : volumeSpace(destination);
    if (free && *free < size + 1'073'741'824ull) {
        throw BriselMessage(quoted(name) + " needs " + fileByteCountText(size) + " there, with " +
                            fileByteCountText(*free) + " free.");
    }
    fs::path staging = destination / ("." + id.string() + ".moving");
    {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    machine->setMoving(InstallStatus{title, 0.0, "0 bytes of " + fileByteCountText(size)});
    if (size == 0) machine->setMoving(InstallStatus{title, std::nullopt, "Zero KB of Zero KB"});

    std::exception_ptr failure;
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    try {
        SparseFiles::CopyObserver observer;
        observer.cancelled = [cancellation] { return cancellation->isCancelled(); };
        observer.progress = [this, title, size, machine](uint64_t copied) {
            reportMoveProgress(copied, title, size, machine);
        };
        SparseFiles::copyFolder(source, staging, observer);
        // Durable before it takes the bundle's place: the old bundle goes once this is in.
        SparseFiles::syncTree(staging);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());

    auto cleanUp = [&] {
        try {
            removeInBackground(moveAside(staging));
        } catch (const fs::filesystem_error&) {
        }
    };
    if (!failure) {
        std::error_code error;
        fs::rename(staging, target, error);
        if (error) failure = std::make_exception_ptr(fs::filesystem_error("rename", staging, target, error));
        else syncFolder(destination);
    }
    if (failure) {
        cleanUp();
        if (cancellation->isCancelled()) throw dispatch::Cancelled();
        std::rethrow_exception(failure);
    }

    machine->moved(target);
    moveToEnd(machine);
    fs::path aside;
    try {
        aside = moveAside(source);
    } catch (const fs::filesystem_error& error) {
        throw BriselMessage(joinSentences({quoted(name) + " moved, but its old folder couldn't be removed: " +
                                               source.string() + ".",
                                           error.code().message()}));
    }
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }
    co_await dispatch::resumeOn(dispatch::main());
}

void MachineStore::deleteMachine(const std::shared_ptr<Machine>& machine, bool permanently) {
    if (machine->moving()) return;
    if (machine->hasLiveProcess()) {
        dispatch::spawn(dispatch::main(), closeThenDelete(machine, permanently));
        return;
    }
    deleteNow(machine, permanently);
}

dispatch::Task<void> MachineStore::closeThenDelete(std::shared_ptr<Machine> machine, bool permanently) {
    if (isActive(machine->status()) && neighbours.turnOffAndDiscard) co_await neighbours.turnOffAndDiscard(machine);
    machineLinkPort().postCommand({"close", machine->id().string(), std::nullopt, std::nullopt});
    std::shared_ptr<MachineProcess> process = machine->process;
    auto waitForEnd = [](std::shared_ptr<MachineProcess> process, int checks) -> dispatch::Task<void> {
        for (int i = 0; i < checks && process && !process->isTerminated(); ++i) {
            try {
                co_await dispatch::sleep(std::chrono::milliseconds(100));
            } catch (const dispatch::Cancelled&) {
            }
        }
    };
    co_await waitForEnd(process, 50);
    if (process && !process->isTerminated()) {
        process->signal(SIGKILL);
        co_await waitForEnd(process, 20);
    }
    deleteNow(machine, permanently);
}

void MachineStore::deleteNow(const std::shared_ptr<Machine>& machine, bool permanently) {
    try {
        if (permanently) removeInBackground(moveAside(machine->folder()));
        else machine->moveToTrash();
    } catch (const std::system_error& error) {
        machine->setLastError(std::string(error.what()));
        return;
    }
    if (neighbours.forgetPassword) neighbours.forgetPassword(*machine);
    forgetMachineDefaults(machine->id());
    if (neighbours.removeDockApp) neighbours.removeDockApp(machine->id());
    std::vector<std::shared_ptr<Machine>> list = m_machines;
    std::erase(list, machine);
    setMachines(std::move(list));
    saveLibrary();
    if (neighbours.stopInstall) neighbours.stopInstall(*machine);
    if (machine->config().startsAtLogin && neighbours.updateLoginItem) neighbours.updateLoginItem(m_machines);
    if (neighbours.removeUnclaimedInstallers) neighbours.removeUnclaimedInstallers();
}

void MachineStore::forgetMachineDefaults(const UUID& id) {
    defaults::Store store(defaults::folder(), machineProgramDomain);
    nlohmann::json keys;
    try {
        keys = readJSONFile(store.file(), 16u << 20);
    } catch (const FoundationError&) {
        return;
    }
    if (!keys.is_object()) return;
    const std::string text = id.string();
    for (const auto& [key, value] : keys.items()) {
        if (key.find(text) == std::string::npos) continue;
        try {
            store.remove(key);
        } catch (const FoundationError&) {
        }
    }
}

}  // namespace brisel

#include "shared/model/MachineReport.h"

namespace brisel {

SettingsProblems MachineStore::saveSettings(const MachineSettings& settings, Machine& machine) {
    auto [valid, problems] = settings.validated(machine.config());
    MachineConfig old = machine.config();
    machine.applySettings(valid);
    if (old.startsAtLogin != machine.config().startsAtLogin && neighbours.updateLoginItem)
        neighbours.updateLoginItem(m_machines);
    if (old.signsInAutomatically != machine.config().signsInAutomatically && neighbours.checkAccount)
        neighbours.checkAccount(machine);
    return problems;
}

void MachineStore::deliverReport(const MachineReport& report) {
    if (auto machine = this->machine(report.id)) machine->applyReport(report);
}

void MachineStore::deliverReport(std::string_view json) {
    try {
        deliverReport(MachineReport::decode(json));
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
}

void MachineStore::checkEndedProcesses() {
    std::vector<std::shared_ptr<Machine>> machines = m_machines;
    for (const auto& machine : machines) {
        if (machine->process && machine->process->isTerminated()) machine->processEnded();
    }
}

}  // namespace brisel
