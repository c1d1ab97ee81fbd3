#include "machine/containers/engine/SharedFolders.h"

#include "app/containers/ContainerPaths.h"

#include <cstdlib>

namespace brisel::containers {

namespace fs = std::filesystem;

fs::path SharedFolders::resolvePath(const fs::path& path) {
    std::error_code error;
    auto real = fs::canonical(path, error);
    if (!error) return real;
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return path;
    return resolvePath(parent) / path.filename();
}

const std::vector<fs::path>& SharedFolders::list() {
    static const std::vector<fs::path> folders = [] {
        std::vector<fs::path> found;
        std::error_code error;
        fs::path home = fs::path(userHomeFolder()).lexically_normal();
        if (fs::is_directory(home, error)) found.push_back(home);
        // The per-user temporary folder of this system is TMPDIR, when the session sets one; a
        // TMPDIR right under "/" would share the whole disk, so its parent is then left out.
        if (const char* temporary = std::getenv("TMPDIR"); temporary && *temporary) {
            fs::path parent = resolvePath(temporary).parent_path();
            if (!parent.empty() && parent != "/" && fs::is_directory(parent, error)) found.push_back(parent);
        }
        fs::path tmp = resolvePath("/tmp");
        if (fs::is_directory(tmp, error)) found.push_back(tmp);
        return found;
    }();
    return folders;
}

std::pair<fs::path, bool> SharedFolders::sharedPath(const fs::path& path, const std::vector<fs::path>& folders) {
    fs::path resolved = resolvePath(path);
    std::string text = resolved.string();
    for (const auto& folder : folders) {
        std::string shared = folder.string();
        if (text == shared || (text.size() > shared.size() && text.starts_with(shared) &&
                               (shared.ends_with('/') || text[shared.size()] == '/')))
            return {resolved, true};
    }
    return {resolved, false};
}

}  // namespace brisel::containers
