#pragma once
// The search path that runs on this computer get: the given PATH and the user's tool folders, then
// the folders of the coding agents' command lines, so that a run finds every agent the user has.
#include <filesystem>
#include <string>
#include <vector>

namespace brisel {

// The entries of PATH, then the per-user tool folders in `home`, each once, in order.
std::vector<std::string> executableSearchDirectories(const std::string& path, const std::filesystem::path& home);
std::string commandSearchPath(const std::string& path, const std::filesystem::path& home);

}  // namespace brisel
