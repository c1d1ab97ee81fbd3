// Machine arrivals: the store's list kept in step with the bundles in the scanned folders.
#include "app/library/MachineStore.h"
#include "app/library/LibraryText.h"

#include "app/library/BundleSettling.h"
#include "app/library/CopiedMachines.h"
#include "app/library/Machine.h"
#include "app/library/MachineProcess.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/SmallFunctions.h"
#include "platform/dispatch/Queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;

namespace brisel {

namespace {

BriselMessage notAMachine(const fs::path& folder) {
    return BriselMessage(curlyQuoted(folder.stem().string()) +
                         " isn't a Brisel virtual machine, or something in it is missing.");
}

std::optional<std::pair<dev_t, ino_t>> resourceIdentifier(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair(info.st_dev, info.st_ino);
}

bool isAtRest(const Machine& machine) {
    return (machine.status() == MachineStatus::stopped || machine.status() == MachineStatus::suspended) &&
           !machine.hasLiveProcess();
}

}  // namespace

std::string MachineStore::numberedName(int64_t number, const std::string& name) {
    return name + " " + std::to_string(number);
}

std::string MachineStore::copyName(const std::string& name, const std::string& folderName,
                                   const std::optional<std::vector<std::shared_ptr<Machine>>>& compared) const {
    std::set<std::string> names;
    for (const auto& machine : compared ? *compared : m_machines) names.insert(machine->config().name);
    if (!names.contains(name)) return name;
    if (!folderName.empty() && !names.contains(folderName)) return folderName;
    for (int64_t n = 2;; ++n) {
        std::string numbered = numberedName(n, name);
        if (!names.contains(numbered)) return numbered;
    }
}

void MachineStore::checkArrivals() {
    ++m_foldersRescanned;
    m_registrar.notify(int(Property::foldersRescanned));
    try {
        m_paths.createFolders();
    } catch (const std::exception&) {
    }
    // Without the library's own folder (its volume not mounted) nothing can be told apart from gone.
    std::error_code error;
    fs::directory_iterator probe(m_paths.virtualMachines(), error);
    if (error) return;

    std::set<std::string> found;
    for (const fs::path& folder : locationFolders())
        for (const fs::path& bundle : bundles(folder)) found.insert(standardized(bundle).string());

    std::vector<std::shared_ptr<Machine>> gone;
    for (const auto& machine : m_machines)
        if (!found.contains(standardized(machine->folder()).string()) && isAtRest(*machine)) gone.push_back(machine);
    if (!gone.empty()) remove(gone);

    std::set<std::string> listed;
    for (const auto& machine : m_machines) listed.insert(standardized(machine->folder()).string());
    std::vector<fs::path> fresh;
    for (const std::string& path : found)  // a std::set walks in ascending order
        if (!listed.contains(path) && !pendingFolders.contains(path)) fresh.emplace_back(path);

    std::vector<fs::path> settled;
    for (const fs::path& folder : fresh) {
        if (!isSettled(folder)) {
            if (!arrivalCheck) {
                std::weak_ptr<bool> alive = m_alive;
                arrivalCheck = dispatch::spawn(dispatch::main(), [](MachineStore* store, std::weak_ptr<bool> alive) -> dispatch::Task<void> {
                    try {
                        co_await dispatch::sleep(std::chrono::seconds(3));
                    } catch (const dispatch::Cancelled&) {
                    }
                    if (alive.expired()) co_return;
                    store->arrivalCheck.reset();
                    store->checkArrivals();
                }(this, alive));
            }
            break;
        }
        settled.push_back(folder);
    }

    std::set<UUID> missing;
    for (const auto& machine : m_machines)
        if (!found.contains(standardized(machine->folder()).string())) missing.insert(machine->id());

    std::vector<std::shared_ptr<Machine>> arriving;
    for (const fs::path& folder : settled) {
        try {
            auto machine = std::make_shared<Machine>(folder, MachineConfigFile::read(folder));
            // Held back until the listed machine with this id, whose bundle went away, is dropped.
            if (!missing.contains(machine->id())) arriving.push_back(std::move(machine));
        } catch (const std::exception&) {
            // Tried again at every rescan until its config.json decodes.
        }
    }
    if (arriving.empty()) return;
    makeCopiesOwn(m_machines, arriving);
    addArrivals(arriving);
}

std::vector<std::shared_ptr<Machine>> MachineStore::makeCopiesOwn(const std::vector<std::shared_ptr<Machine>>& listed,
                                                                  const std::vector<std::shared_ptr<Machine>>& arriving) {
    std::vector<std::shared_ptr<Machine>> all = listed;
    all.insert(all.end(), arriving.begin(), arriving.end());
    std::vector<CopiedMachines::Member> members;
    for (size_t i = 0; i < all.size(); ++i)
        members.push_back({all[i]->id(), all[i]->config().macAddress, i >= listed.size(), addedDate(all[i]->folder())});
    std::vector<std::shared_ptr<Machine>> changed;
    for (const auto& change : CopiedMachines::changes(members)) {
        const auto& machine = all[change.member];
        UUID oldID = machine->id();
        try {
            machine->giveNewIdentity(change.newID, change.newMACAddress);
        } catch (const std::exception& error) {
            machine->setLastError(joinSentences({curlyQuoted(machine->config().name) +
                                                     " is a copy of another VM, and it couldn't be made one of its own.",
                                                 error.what()}));
            continue;
        }
        changed.push_back(machine);
        if (change.newID) {
            // The copy's guest account has the same password as the original's.
            try {
                if (auto password = KeptPasswords::readKeychainItem(oldID))
                    KeptPasswords::writeKeychainItem(*password, machine->id(), machine->config().name);
            } catch (const std::exception&) {
                // The password is asked for again when the copy needs it.
            }
        }
    }
    return changed;
}

void MachineStore::addArrivals(const std::vector<std::shared_ptr<Machine>>& arriving) {
    std::vector<std::shared_ptr<Machine>> others;
    for (const auto& machine : m_machines)
        if (std::find(arriving.begin(), arriving.end(), machine) == arriving.end()) others.push_back(machine);
    for (const auto& machine : arriving) {
        bool taken = std::any_of(others.begin(), others.end(),
                                 [&](const auto& other) { return other->config().name == machine->config().name; });
        if (taken) {
            try {
                machine->saveName(copyName(machine->config().name, machine->folder().stem().string(), others));
            } catch (const std::exception&) {
            }
        }
        others.push_back(machine);
    }
    finishArrivals(arriving);
}

void MachineStore::finishArrivals(const std::vector<std::shared_ptr<Machine>>& arriving) {
    for (const auto& machine : arriving) {
        if (!machine->ownBase()) continue;
        if (neighbours.placeDockApp) neighbours.placeDockApp(*machine);
        if (auto problem = machine->ownBase()->hostProblem(machine->config().name, machine->config().guestVersion))
            machine->setLastError(std::string(problem->what()));
    }
    add(arriving);
}

dispatch::Task<std::shared_ptr<Machine>> MachineStore::adoptArrival(fs::path folder) {
    co_await dispatch::resumeOn(dispatch::main());
    folder = standardized(folder);
    if (!isLocationFolder(folder.parent_path())) {
        try {
            (void)MachineConfigFile::read(folder);
        } catch (const std::exception&) {
            throw notAMachine(folder);
        }
        addLocation(folder.parent_path());
    }
    auto search = [&]() -> std::shared_ptr<Machine> {
        auto wanted = resourceIdentifier(folder);
        if (!wanted) return nullptr;
        for (const auto& machine : m_machines)
            if (resourceIdentifier(machine->folder()) == wanted) return machine;
        return nullptr;
    };
    if (auto machine = search()) co_return machine;
    std::error_code error;
    while (fs::exists(folder, error) && !isSettled(folder)) co_await dispatch::sleep(std::chrono::seconds(1));
    checkArrivals();
    if (auto machine = search()) co_return machine;
    throw notAMachine(folder);
}

}  // namespace brisel
