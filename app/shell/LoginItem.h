#pragma once
// Keeps the app registered to start at login exactly while a machine starts at login or remote control
// is on, keeps a launch at login in the background, and starts the machines marked to start at login.
#include "app/library/Observation.h"
#include "platform/dispatch/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loginitems {
class AutostartService;
}

namespace brisel {

class Machine;
class MachineStore;

class LoginItem {
public:
    enum class Property { problem, needsApproval, inBackground, relaunchDisabled, startedMachines, remoteWanted, machines };

    // The process's one instance, registering "Brisel --launched-at-login".
    static LoginItem& shared();
    explicit LoginItem(std::unique_ptr<loginitems::AutostartService> service);
    ~LoginItem();
    LoginItem(const LoginItem&) = delete;
    LoginItem& operator=(const LoginItem&) = delete;

    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void(Property)> observer);

    const std::optional<std::string>& problem() const { return m_problem; }
    bool needsApproval() const { return m_needsApproval; }
    bool inBackground() const { return m_inBackground; }
    bool relaunchDisabled() const { return m_relaunchDisabled; }
    bool startedMachines() const { return m_startedMachines; }
    bool remoteWanted() const { return m_remoteWanted; }

    // The app was opened at login: no windows (and none that launch work opens in the next half second).
    void enterBackground();
    // Leaves the background state before a window is shown.
    void restoreActivationPolicy();
    void update(const std::vector<std::shared_ptr<Machine>>& machines);
    void setRemoteWanted(bool wanted);
    // Starts the machines marked to start at login, once per process, one after another.
    void startMachinesAtLogin(MachineStore& store);
    dispatch::Task<void> startMarkedMachines(std::vector<std::shared_ptr<Machine>> machines, MachineStore* store);

    // Set by the app's windows: hide every visible window; switch between the background (no windows,
    // no taskbar entry) and the normal presentation; tell the session whether to restart the app.
    std::function<void()> hideVisibleWindows;
    std::function<void(bool accessory)> setActivationPolicy;
    std::function<void(bool relaunch)> setRelaunchOnLogin;

private:
    template <class T>
    void write(T& field, T value, Property property) {
        if (field == value) return;
        field = std::move(value);
        m_registrar.notify(int(property));
    }

    std::unique_ptr<loginitems::AutostartService> m_service;
    std::optional<std::string> m_problem;
    bool m_needsApproval = false;
    bool m_inBackground = false;
    bool m_relaunchDisabled = false;
    bool m_startedMachines = false;
    bool m_remoteWanted = false;
    std::optional<std::vector<std::shared_ptr<Machine>>> m_machines;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    ObservationRegistrar m_registrar;
};

}  // namespace brisel
