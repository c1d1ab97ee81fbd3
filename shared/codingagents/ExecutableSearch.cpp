#include "shared/codingagents/ExecutableSearch.h"

#include <algorithm>
#include <set>

namespace brisel {

namespace fs = std::filesystem;

namespace {

// Runs of digits compare as numbers: 20.10.0 > 20.9.0 > 18.2.0.
bool numericLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<fs::path> newestFirst(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return numericLess(b.filename().string(), a.filename().string());
    });
    return entries;
}

}  // namespace

std::vector<std::string> executableSearchDirectories(const fs::path& home, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> folders;
    if (auto path = environment.find("PATH"); path != environment.end()) {
        size_t start = 0;
        while (start <= path->second.size()) {
            size_t end = path->second.find(':', start);
            if (end == std::string::npos) end = path->second.size();
            if (end > start) folders.push_back(path->second.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* below : {".local/bin", "bin", ".claude/local", ".grok/bin", ".cargo/bin", ".npm-global/bin", ".volta/bin",
                              ".bun/bin", ".asdf/shims", ".local/share/mise/shims", "Library/pnpm"})
        folders.push_back((home / below).string());
    for (const char* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/opt/local/bin", "/usr/bin", "/bin",
                              "/usr/sbin", "/sbin"})
        folders.push_back(fixed);
    for (const fs::path& version : newestFirst(home / ".nvm/versions/node")) folders.push_back((version / "bin").string());
    for (const fs::path& version : newestFirst(home / ".fnm/node-versions"))
        folders.push_back((version / "installation/bin").string());

    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (std::string& folder : folders)
        if (folder.starts_with("/") && seen.insert(folder).second) kept.push_back(std::move(folder));
    return kept;
}

}  // namespace brisel
