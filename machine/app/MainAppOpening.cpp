#include "machine/app/MainAppOpening.h"

#include "shared/link/LinkPosting.h"

namespace brisel {

namespace fs = std::filesystem;

AppWorkspace::~AppWorkspace() = default;

MainAppOpening::MainAppOpening(fs::path machineApp, AppWorkspace& workspace)
    : m_machineApp(std::move(machineApp)), m_workspace(workspace) {}

std::optional<fs::path> MainAppOpening::mainAppURL(const fs::path& machineApp) {
    fs::path app = machineApp;
    if (!app.has_filename()) app = app.parent_path();  // "…/BriselMachine.app/"
    app = app.parent_path().parent_path().parent_path();
    if (app.extension() != ".app") return std::nullopt;
    return app;
}

AppWorkspace::RunningApp MainAppOpening::choose(const std::vector<AppWorkspace::RunningApp>& running,
                                                const std::optional<fs::path>& mainApp) {
    for (const auto& app : running) {
        if (app.bundleURL == mainApp) return app;
    }
    return running.front();
}

void MainAppOpening::openMainApp(const std::vector<std::string>& arguments) {
    if (auto app = mainAppURL(m_machineApp)) m_workspace.open(*app, arguments, true, nullptr);
}

void MainAppOpening::openMainAppTerminalTab(const UUID& machine, bool activate, std::function<void()> completion) {
    auto app = mainAppURL(m_machineApp);
    if (!app) {
        completion();
        return;
    }
    auto running = m_workspace.runningApplications(m_workspace.bundleIdentifier(*app).value_or(mainAppIdentifier));
    if (!running.empty()) {
        if (activate) m_workspace.yieldActivation(choose(running, app));
        MachineLink::postTerminalTabRequest(machine, activate);
        completion();
        return;
    }
    m_workspace.open(*app, {"--terminal-tab", machine.string()}, activate, std::move(completion));
}

void MainAppOpening::wakeMainApp() {
    auto app = mainAppURL(m_machineApp);
    if (!app) return;
    auto identifier = m_workspace.bundleIdentifier(*app).value_or(mainAppIdentifier);
    if (m_workspace.runningApplications(identifier).empty()) m_workspace.open(*app, {}, false, nullptr);
}

void MainAppOpening::openMainAppSettings(const UUID& machine, const std::optional<std::string>& section) {
    auto running = m_workspace.runningApplications(mainAppIdentifier);
    if (running.empty()) {
        std::vector<std::string> words{"--open-settings", machine.string()};
        if (section) words.push_back(*section);
        openMainApp(words);
        return;
    }
    m_workspace.yieldActivation(choose(running, mainAppURL(m_machineApp)));
    MachineLink::postOpenSettingsRequest(machine, section);
}

}  // namespace brisel
