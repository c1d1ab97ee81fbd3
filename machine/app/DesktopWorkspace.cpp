#include "machine/app/DesktopWorkspace.h"

#include "platform/bundle/Bundle.h"
#include "platform/workspace/RunningApplications.h"

#include <cstdio>

namespace brisel {

std::vector<AppWorkspace::RunningApp> DesktopWorkspace::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApp> apps;
    try {
        for (const auto& app : workspace::RunningApplications().withIdentifier(bundleIdentifier))
            apps.push_back({app.pid, app.bundleURL});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "The running apps can't be listed: %s\n", error.what());
    }
    return apps;
}

void DesktopWorkspace::open(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool,
                            std::function<void()> completion) {
    // A new app's first window comes forward on its own here; not activating it is left to the app,
    // which the launch words tell what to show.
    try {
        workspace::RunningApplications::open(app, arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s can't be opened: %s\n", app.c_str(), error.what());
    }
    if (completion) completion();
}

void DesktopWorkspace::yieldActivation(const RunningApp&) {
    // X11 has no hand-over of activation: the app that is asked to act raises its own window.
}

std::optional<std::string> DesktopWorkspace::bundleIdentifier(const std::filesystem::path& app) {
    if (auto bundle = Bundle::at(app)) return bundle->identifier();
    return std::nullopt;
}

}  // namespace brisel
