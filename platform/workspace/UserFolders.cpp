#include "platform/workspace/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace workspace {

namespace fs = std::filesystem;

fs::path downloadsFolder() {
    const passwd* entry = ::getpwuid(::getuid());
    return downloadsFolder(entry && entry->pw_dir ? entry->pw_dir : "/");
}

fs::path downloadsFolder(const fs::path& home) {
    std::ifstream file(home / ".config" / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The file allows only "$HOME/…" or an absolute path; anything else is ignored as the desktop does.
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            if (rest.empty() || rest == "/") return home;  // the desktop's way of saying "not set"
            if (rest.front() != '/') continue;
            return home / rest.substr(1);
        }
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return home / "Downloads";
}

}  // namespace workspace
