#pragma once
// The desktop's list of running applications with their bundle identifier and bundle folder. Each
// app registers itself in "apps/" of the user's private folder; an entry whose process has ended (or
// whose pid now belongs to another process) is stale and is removed when seen.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace workspace {

struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;
    std::optional<std::filesystem::path> bundleURL;
    bool operator==(const RunningApplication&) const = default;
};

class RunningApplications {
public:
    // In the user's private folder, or in `folder` (tests).
    RunningApplications();
    explicit RunningApplications(std::filesystem::path folder);

    // Registers this process; the entry goes with the process. Throws FoundationError.
    void registerCurrent(const std::string& bundleIdentifier, const std::optional<std::filesystem::path>& bundle);
    void registerProcess(pid_t pid, const std::string& bundleIdentifier, const std::optional<std::filesystem::path>& bundle);
    // The live apps with that identifier, oldest registration first.
    std::vector<RunningApplication> withIdentifier(const std::string& bundleIdentifier) const;

    // Starts "<bundle>/Contents/MacOS/<bundle's name>" with the arguments, detached from this process,
    // and answers its pid. Throws FoundationError when it can't be started.
    static pid_t open(const std::filesystem::path& bundle, const std::vector<std::string>& arguments);

private:
    std::filesystem::path m_folder;
};

// When the process started, in clock ticks since boot; none when there is no such process.
std::optional<unsigned long long> processStartTime(pid_t pid);

}  // namespace workspace
