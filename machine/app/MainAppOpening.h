#pragma once
// The machine app lives inside the main app's bundle ("<Brisel.app>/Contents/Helpers/BriselMachine.app").
// The library, a machine's terminal tab and its settings belong to the main app: these hand it the
// request when it runs, or launch it with words that carry the same request.
#include "foundation/UUID.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brisel {

// What opening the main app needs of the desktop.
class AppWorkspace {
public:
    struct RunningApp {
        pid_t pid = 0;
        std::optional<std::filesystem::path> bundleURL;
    };
    virtual ~AppWorkspace();
    virtual std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) = 0;
    // Opens the app with the arguments, bringing it forward only when `activate`; `completion`, when
    // given, runs once the launch has ended.
    virtual void open(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool activate,
                      std::function<void()> completion) = 0;
    // Hands activation to the running app.
    virtual void yieldActivation(const RunningApp& app) = 0;
    // The main app's bundle identifier as its Info.plist gives it.
    virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& app) = 0;
};

class MainAppOpening {
public:
    static constexpr const char* mainAppIdentifier = "com.dravik.Brisel";

    // `machineApp` is this app's bundle folder.
    MainAppOpening(std::filesystem::path machineApp, AppWorkspace& workspace);

    // Three folders up from this app's bundle (machine app bundle, Helpers, Contents), when that ends
    // in ".app"; none otherwise.
    static std::optional<std::filesystem::path> mainAppURL(const std::filesystem::path& machineApp);
    // The instance at the main app's place, else the first one.
    static AppWorkspace::RunningApp choose(const std::vector<AppWorkspace::RunningApp>& running,
                                           const std::optional<std::filesystem::path>& mainApp);

    void openMainApp(const std::vector<std::string>& arguments);
    // `completion` always runs once: after the hand-off or the launch, or at once without a main app.
    void openMainAppTerminalTab(const UUID& machine, bool activate, std::function<void()> completion);
    void openMainAppSettings(const UUID& machine, const std::optional<std::string>& section);
    // Starts the main app in the background, with no words, when it does not run.
    void wakeMainApp();

private:
    std::filesystem::path m_machineApp;
    AppWorkspace& m_workspace;
};

}  // namespace brisel
