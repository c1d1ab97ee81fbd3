#pragma once
// The folders where command-line programs are looked for, for processes whose PATH is short (started
// by the desktop, a service manager or an agent): PATH first, then the usual per-user and system
// places, then installed Node versions, newest first.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisel {

std::vector<std::string> executableSearchDirectories(const std::filesystem::path& home,
                                                     const std::map<std::string, std::string>& environment);

}  // namespace brisel
