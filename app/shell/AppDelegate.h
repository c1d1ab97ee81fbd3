#pragma once
// The app's launch and activation: the library loads, the library window opens (not at a login-item
// launch), files opened with the app are added, and a new start of the app on this library reaches
// this instance as an activation event.
#include "platform/workspace/AppActivation.h"
#include "platform/workspace/MountWatcher.h"
#include "app/library/Observation.h"
#include "app/shell/Termination.h"
#include "shared/model/LibraryPaths.h"
#include "foundation/UUID.h"
#include "shared/link/LinkPosting.h"

#include <optional>

#include <QObject>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace brisel {

class AppModel;
class AppWindows;
class LibraryWindowController;
class MachineStore;
class MainMenu;
class Updates;
class OSImages;
class MachineInstalls;

struct LaunchOptions {
    std::vector<std::string> openPaths;  // --open <paths>: files opened with the app
    bool launchedAtLogin = false;        // --launched-at-login
    bool showMainWindow = false;         // --show-main-window: the desktop entry's action
    // --open-settings <machine> [pane]: a machine's settings, opened at the end of the launch.
    std::optional<UUID> settingsMachine;
    std::optional<std::string> settingsPane;
};

// Reads --open and --launched-at-login from the app's arguments (the program path first).
LaunchOptions parseLaunchOptions(const std::vector<std::string>& arguments);

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    AppDelegate(LibraryPaths paths, LaunchOptions options);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void handle(const workspace::ActivationEvent& event);
    void showLibrary();
    // Help > Show Logs: the selected machine's, a section's or every machine's logs.
    void showLogs();
    // Bundles ("brisel", any letter case) are added to the library, their folder becoming a location
    // when it is not one.
    void openFiles(const std::vector<std::string>& paths);
    // A quit the session asked for (SIGTERM from logout or shutdown): no questions.
    void quitForLogOutOrShutDown();
    // The user's quit, and the session's: both go through the termination flow.
    void requestQuit(bool forSession);
    Termination& termination() { return m_termination; }

    MachineStore& store();
    AppModel& model() { return *m_model; }
    LibraryWindowController* libraryWindow() { return m_library.get(); }
    Updates& updates() { return *m_updates; }
    bool quitIsForLogOutOrShutDown() const { return m_quitForSession; }

private:
    void watchTermination();

    LibraryPaths m_paths;
    LaunchOptions m_options;
    std::unique_ptr<AppModel> m_model;
    MachineStore* m_store = nullptr;
    std::unique_ptr<AppWindows> m_windows;
    ObservationRegistrar::Token m_modelObservation;
    std::unique_ptr<Updates> m_updates;
    std::unique_ptr<OSImages> m_images;
    std::unique_ptr<MachineInstalls> m_installs;
    std::unique_ptr<MainMenu> m_menu;
    std::unique_ptr<LibraryWindowController> m_library;
    std::unique_ptr<workspace::ActivationListener> m_activation;
    std::unique_ptr<workspace::MountWatcher> m_mounts;
    QSocketNotifier* m_activationNotifier = nullptr;
    QSocketNotifier* m_mainQueueNotifier = nullptr;
    QSocketNotifier* m_termNotifier = nullptr;
    std::unique_ptr<MachineLink::Token> m_settingsObserver;
    bool m_quitForSession = false;
    bool m_ready = false;
    Termination m_termination;
};

}  // namespace brisel
