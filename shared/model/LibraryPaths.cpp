#include "shared/model/LibraryPaths.h"

#include "platform/defaults/Defaults.h"

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace brisel {

fs::path LibraryPaths::defaultRoot() {
    const passwd* entry = ::getpwuid(::getuid());
    fs::path home = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/tmp";
    return home / ".local" / "share" / "Brisel";
}

LibraryPaths LibraryPaths::fromDefaults(const defaults::Store& store) {
    if (auto root = store.string("BriselLibraryRoot"); root && !root->empty()) return {fs::path(*root)};
    return {defaultRoot()};
}

LibraryPaths LibraryPaths::fromDefaults() { return fromDefaults(defaults::mainAppDefaults()); }

void LibraryPaths::createFolders() const {
    fs::create_directories(virtualMachines());
    fs::create_directories(baseOS());
}

}  // namespace brisel
