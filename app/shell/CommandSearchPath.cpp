#include "app/shell/CommandSearchPath.h"

#include "app/library/CodingAgentCatalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace brisel {

namespace fs = std::filesystem;

namespace {

void appendOnce(std::vector<std::string>& list, const std::string& folder) {
    if (!folder.empty() && std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(folder);
}

bool isExecutableFile(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> executableSearchDirectories(const std::string& path, const fs::path& home) {
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        appendOnce(folders, path.substr(start, end - start));
        start = end + 1;
    }
    for (const char* own : {".local/bin", "bin"}) {
        appendOnce(folders, (home / own).string());
    }
    return folders;
}

std::string commandSearchPath(const std::string& path, const fs::path& home) {
    std::vector<std::string> folders = executableSearchDirectories(path, home);
    for (const char* name : {"claude", "codex", "grok", "agy", "cursor-agent", "opencode", "droid"}) {
        std::optional<fs::path> found;
        if (auto agent = codingAgent(name)) {
            found = CodingAgentCatalogue::current().locateCommandLine(*agent, folders, home);
        } else {
            for (const auto& folder : folders) {
                if (isExecutableFile(fs::path(folder) / name)) {
                    found = fs::path(folder) / name;
                    break;
                }
            }
        }
        if (found) appendOnce(folders, found->parent_path().string());
    }
    std::string joined;
    for (size_t i = 0; i < folders.size(); ++i) joined += (i ? ":" : "") + folders[i];
    return joined;
}

}  // namespace brisel
