#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brisel::containers {

// The folders of this machine that the container VM sees at the same paths: the home folder, the
// parent of the per-user temporary folder and /tmp, those that exist. Binds may only come from them.
class SharedFolders {
public:
    static const std::vector<std::filesystem::path>& list();
    // The real path of an existing path; for a missing one its resolved parent and the last name.
    static std::filesystem::path resolvePath(const std::filesystem::path& path);
    // The resolved path and whether it is a shared folder or lies inside one.
    static std::pair<std::filesystem::path, bool> sharedPath(const std::filesystem::path& path,
                                                             const std::vector<std::filesystem::path>& folders = list());
};

}  // namespace brisel::containers
