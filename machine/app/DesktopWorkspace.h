#pragma once
// The desktop as opening the main app sees it: the running apps that registered themselves, and
// bundles started as programs.
#include "machine/app/MainAppOpening.h"

namespace brisel {

class DesktopWorkspace final : public AppWorkspace {
public:
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override;
    void open(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool activate,
              std::function<void()> completion) override;
    void yieldActivation(const RunningApp& app) override;
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& app) override;
};

}  // namespace brisel
