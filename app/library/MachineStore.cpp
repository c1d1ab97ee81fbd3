#include "app/library/MachineStore.h"

#include "app/library/LibraryFile.h"
#include "app/library/LibraryLog.h"
#include "app/library/Machine.h"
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

MachineStore::~MachineStore() = default;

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

    std::vector<std::shared_ptr<Machine>> arrivals;
    for (const auto& machine : m_machines) {
        if (!known.contains(machine->id())) arrivals.push_back(machine);
    }
    if (!arrivals.empty()) add(arrivals);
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
    if (checkArrivals) checkArrivals();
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
    if (checkArrivals) checkArrivals();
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
