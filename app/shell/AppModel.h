#pragma once
// The main app's root model: the machine store, the library window's section and collapsed sidebars
// (kept across launches), the pending requests through which one part of the app asks another to show
// something, and the machines added from files opened with the app.
#include "app/library/Observation.h"
#include "shared/model/GuestOS.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel {

class AppWindows;
class Machine;
class MachineStore;
struct ImportRequest;
struct LibraryPaths;

class AppModel {
public:
    enum class Phase { launching, ready };
    enum class LibraryTab { machines, remote, hub, containers };
    enum class Property {
        phase, libraryTab, collapsedSidebars, requestedHubScript, requestedSettingsPane, settingsRequest,
        requestedAppSettingsPane, requestedKeyboardGuest, additionError, addedMachine, machineImport
    };

    explicit AppModel(const LibraryPaths& paths);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void(Property)> observer);
    MachineStore& machines() { return *m_machines; }

    Phase phase() const { return m_phase; }
    void setPhase(Phase phase) { write(m_phase, phase, Property::phase); }
    // A pending import for the library window to present; every set notifies (requests aren't compared).
    const std::shared_ptr<const ImportRequest>& machineImport() const { return m_machineImport; }
    void setMachineImport(std::shared_ptr<const ImportRequest> request) {
        m_machineImport = std::move(request);
        m_registrar.notify(int(Property::machineImport));
    }
    // The machine the user picked in the Import from Parallels panel: read, kept as the pending
    // import (a failed read travels inside it), and the library window shown.
    void importParallelsMachine(const std::filesystem::path& bundle, AppWindows& windows);
    LibraryTab libraryTab() const { return m_libraryTab; }
    // Writes BriselLibraryTab every time, also when the tab stays.
    void setLibraryTab(LibraryTab tab);
    const std::set<LibraryTab>& collapsedSidebars() const { return m_collapsedSidebars; }
    void setCollapsedSidebars(std::set<LibraryTab> tabs);

    const std::optional<UUID>& requestedHubScript() const { return m_requestedHubScript; }
    void setRequestedHubScript(std::optional<UUID> script) { write(m_requestedHubScript, std::move(script), Property::requestedHubScript); }
    const std::map<UUID, std::string>& requestedSettingsPane() const { return m_requestedSettingsPane; }
    void setRequestedSettingsPane(std::map<UUID, std::string> panes) {
        write(m_requestedSettingsPane, std::move(panes), Property::requestedSettingsPane);
    }
    const std::optional<UUID>& settingsRequest() const { return m_settingsRequest; }
    void setSettingsRequest(std::optional<UUID> machine) { write(m_settingsRequest, std::move(machine), Property::settingsRequest); }
    const std::optional<std::string>& requestedAppSettingsPane() const { return m_requestedAppSettingsPane; }
    void setRequestedAppSettingsPane(std::optional<std::string> pane) {
        write(m_requestedAppSettingsPane, std::move(pane), Property::requestedAppSettingsPane);
    }
    const std::optional<GuestOS>& requestedKeyboardGuest() const { return m_requestedKeyboardGuest; }
    void setRequestedKeyboardGuest(std::optional<GuestOS> guest) {
        write(m_requestedKeyboardGuest, std::move(guest), Property::requestedKeyboardGuest);
    }
    const std::optional<std::string>& additionError() const { return m_additionError; }
    void setAdditionError(std::optional<std::string> text) { write(m_additionError, std::move(text), Property::additionError); }
    const std::optional<UUID>& addedMachine() const { return m_addedMachine; }
    void setAddedMachine(std::optional<UUID> machine) { write(m_addedMachine, std::move(machine), Property::addedMachine); }

    // A machine's settings window to open, at a pane when the name is exactly one of its panes.
    void requestMachineSettings(const UUID& machine, const std::optional<std::string>& pane);

    // Opened bundles ("brisel") and transfer files ("briselvm") waiting to be added.
    std::vector<std::filesystem::path> foldersToAdd;
    bool isAddingMachines = false;
    // Adds them one after another once the library is ready; failures leave additionError.
    void addPendingFolders();
    // Unpacks a transfer file into the library (the transfers' job); until it is built, refused.
    std::function<dispatch::Task<std::shared_ptr<Machine>>(std::filesystem::path)> openTransferFile;
    // Whether downloads, installs or the container engine still work (their owners set these).
    std::vector<std::function<bool()>> backgroundWork;
    bool hasBackgroundWork() const;

    static std::string rawValue(LibraryTab tab);
    static std::optional<LibraryTab> libraryTab(const std::string& raw);

private:
    template <class T>
    void write(T& field, T value, Property property) {
        if (field == value) return;
        field = std::move(value);
        m_registrar.notify(int(property));
    }
    dispatch::Task<void> addFolders();

    Phase m_phase = Phase::launching;
    std::unique_ptr<MachineStore> m_machines;
    LibraryTab m_libraryTab = LibraryTab::machines;
    std::set<LibraryTab> m_collapsedSidebars;
    std::optional<UUID> m_requestedHubScript;
    std::map<UUID, std::string> m_requestedSettingsPane;
    std::optional<UUID> m_settingsRequest;
    std::optional<std::string> m_requestedAppSettingsPane;
    std::optional<GuestOS> m_requestedKeyboardGuest;
    std::optional<std::string> m_additionError;
    std::optional<UUID> m_addedMachine;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    ObservationRegistrar m_registrar;
    std::shared_ptr<const ImportRequest> m_machineImport;
};

}  // namespace brisel
