#include "app/shell/AppModel.h"

#include "app/installs/MachineImports.h"
#include "app/shell/AppWindows.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/LibraryPaths.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace fs = std::filesystem;

namespace brisel {

namespace {

const char* const tabKey = "BriselLibraryTab";
const char* const sidebarsKey = "BriselCollapsedSidebars";

void store(const std::string& key, const defaults::Value& value) {
    try {
        defaults::mainAppDefaults().set(key, value);
    } catch (const std::exception&) {
        // The choice holds for this run; the next launch starts from the last one written.
    }
}

}  // namespace

std::string AppModel::rawValue(LibraryTab tab) {
    switch (tab) {
    case LibraryTab::machines: return "machines";
    case LibraryTab::remote: return "remote";
    case LibraryTab::hub: return "hub";
    case LibraryTab::containers: return "containers";
    }
    return "machines";
}

std::optional<AppModel::LibraryTab> AppModel::libraryTab(const std::string& raw) {
    for (LibraryTab tab : {LibraryTab::machines, LibraryTab::remote, LibraryTab::hub, LibraryTab::containers})
        if (rawValue(tab) == raw) return tab;
    return std::nullopt;
}

AppModel::AppModel(const LibraryPaths& paths) : m_machines(std::make_unique<MachineStore>(paths)) {
    defaults::Store& defaultsStore = defaults::mainAppDefaults();
    m_libraryTab = libraryTab(defaultsStore.string(tabKey).value_or("")).value_or(LibraryTab::machines);
    // Kept as a JSON list of the tabs' raw names: the settings store has no list type of its own.
    if (auto text = defaultsStore.string(sidebarsKey)) {
        try {
            auto list = nlohmann::json::parse(*text);
            if (list.is_array())
                for (const auto& entry : list)
                    if (entry.is_string())
                        if (auto tab = libraryTab(entry.get<std::string>())) m_collapsedSidebars.insert(*tab);
        } catch (const nlohmann::json::exception&) {
        }
    }
}

AppModel::~AppModel() = default;

ObservationRegistrar::Token AppModel::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

void AppModel::setLibraryTab(LibraryTab tab) {
    write(m_libraryTab, tab, Property::libraryTab);
    store(tabKey, rawValue(tab));
}

void AppModel::setCollapsedSidebars(std::set<LibraryTab> tabs) {
    write(m_collapsedSidebars, tabs, Property::collapsedSidebars);
    std::vector<std::string> names;
    for (LibraryTab tab : m_collapsedSidebars) names.push_back(rawValue(tab));
    std::sort(names.begin(), names.end());
    store(sidebarsKey, nlohmann::json(names).dump());
}

void AppModel::requestMachineSettings(const UUID& machine, const std::optional<std::string>& pane) {
    static const char* const panes[] = {"general", "hardware", "keyboard", "sharing", "aiAgents", "snapshots"};
    if (pane && std::find(std::begin(panes), std::end(panes), *pane) != std::end(panes)) {
        auto requested = m_requestedSettingsPane;
        requested[machine] = *pane;
        setRequestedSettingsPane(std::move(requested));
    }
    setSettingsRequest(machine);
}

bool AppModel::hasBackgroundWork() const {
    return std::any_of(backgroundWork.begin(), backgroundWork.end(), [](const auto& busy) { return busy && busy(); });
}

void AppModel::addPendingFolders() {
    if (m_phase != Phase::ready || isAddingMachines || foldersToAdd.empty()) return;
    isAddingMachines = true;
    dispatch::spawn(dispatch::main(), addFolders());
}

dispatch::Task<void> AppModel::addFolders() {
    std::weak_ptr<bool> alive = m_alive;
    while (!alive.expired() && !foldersToAdd.empty()) {
        fs::path folder = foldersToAdd.front();
        foldersToAdd.erase(foldersToAdd.begin());
        std::string extension = folder.extension().string();
        for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::exception_ptr failure;
        std::shared_ptr<Machine> added;
        try {
            if (extension == ".briselvm") {
                if (!openTransferFile) throw BriselMessage("Brisel can't open transfer files yet.");
                added = co_await openTransferFile(folder);
            } else {
                added = co_await m_machines->adoptArrival(folder);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (alive.expired()) co_return;
        if (added) setAddedMachine(added->id());
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const dispatch::Cancelled&) {
            } catch (const std::exception& error) {
                setAdditionError(std::string(error.what()));
            }
        }
    }
    if (!alive.expired()) isAddingMachines = false;
}

void AppModel::importParallelsMachine(const std::filesystem::path& bundle, AppWindows& windows) {
    setMachineImport(std::make_shared<const ImportRequest>(ImportRequest::make(bundle, std::nullopt)));
    windows.showLibrary();
}

}  // namespace brisel
