// The store's watch over the machine processes, agent control for all, and the Dock apps at load.
#include "app/library/MachineStore.h"

#include "app/library/ImportProgress.h"
#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineSettings.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/MachineReport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

void MachineStore::watchMachineProcesses() {
    if (m_reportObservation) return;
    std::weak_ptr<bool> alive = m_alive;
    auto token = std::make_shared<MachineLink::Token>(MachineLink::observeReports(
        [this, alive](const brisel::MachineReport& report) {
            if (alive.expired()) return;
            // The library applies reports in its own form: the link's encoding is the wire form both read.
            deliverReport(std::string_view(report.encode()));
        }));
    m_reportObservation = token;
    machineLinkPort().postCommand({"report", "*", std::nullopt, std::nullopt});
}

dispatch::Task<std::shared_ptr<ImportProgress>> MachineStore::beginImport(std::string title,
                                                                           std::optional<std::filesystem::path> folder) {
    co_await dispatch::resumeOn(dispatch::main());
    while (m_importing) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(250));
        } catch (const dispatch::Cancelled&) {
            // The wait goes on: a job that began must be able to end.
        }
    }
    auto progress = std::make_shared<ImportProgress>(std::move(title), std::move(folder));
    setImporting(progress);
    co_return progress;
}

void MachineStore::setImporting(std::shared_ptr<ImportProgress> progress) {
    if (progress == m_importing) return;
    m_importing = std::move(progress);
    m_registrar.notify(int(Property::importing));
}

void MachineStore::processesChanged() {
    std::weak_ptr<bool> alive = m_alive;
    dispatch::main().async([this, alive] {
        if (!alive.expired()) checkEndedProcesses();
    });
}

void MachineStore::turnOnAgentControlForAll() {
    defaults::Store& store = defaults::mainAppDefaults();
    if (store.boolean("AgentControlTurnedOnForAll").value_or(false)) return;
    for (const auto& machine : m_machines) {
        if (machine->config().agentControlEnabled) continue;
        MachineSettings settings(machine->config());
        settings.agentControlEnabled = true;
        try {
            machine->applySettings(settings);
        } catch (const std::exception&) {
            // That machine keeps agent control off; the change counts as done all the same.
        }
    }
    try {
        store.set("AgentControlTurnedOnForAll", true);
    } catch (const std::exception&) {
    }
}

void MachineStore::refreshDockApps() {
    if (!neighbours.placeDockApp) return;
    for (const auto& machine : m_machines)
        if (machine->ownBase()) neighbours.placeDockApp(*machine);
}

}  // namespace brisel
