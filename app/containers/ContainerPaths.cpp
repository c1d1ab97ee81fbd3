#include "app/containers/ContainerPaths.h"

#include "foundation/AtomicFile.h"
#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"
#include "foundation/PrivateFolder.h"
#include "foundation/SHA.h"
#include "platform/defaults/Defaults.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace brisel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> customLibraryRoot(const defaults::Store& store) {
    auto root = store.string("BriselLibraryRoot");
    if (!root || root->empty()) return std::nullopt;
    return root;
}

std::string standardized(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

fs::path userHomeFolder() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

fs::path ContainerPaths::defaultRoot() {
    return userHomeFolder() / ".local" / "share" / "Brisel" / "Containers";
}

bool ContainerPaths::isDefault() const {
    return standardized(root) == standardized(defaultRoot());
}

std::string ContainerPaths::rootHash() const {
    return shaHex(SHAAlgorithm::sha256, standardized(root)).substr(0, 8);
}

fs::path ContainerPaths::socket() const {
    if (isDefault()) return userHomeFolder() / ".brisel" / "docker.sock";
    return privateFolder() / ("docker-" + rootHash() + ".sock");
}

fs::path ContainerPaths::logFile() const {
    if (isDefault()) return userHomeFolder() / ".local" / "state" / "Brisel" / "Logs" / "Containers.log";
    return root / "Containers.log";
}

fs::path ContainerPaths::linuxFolder(int version) const {
    return root / "VM" / std::to_string(version);
}

bool ContainerPaths::kernelFiles(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / "Image", error) && fs::exists(folder / "root.ext4", error);
}

fs::path ContainerPaths::linuxFiles() const {
    if (const char* chosen = std::getenv("BRISEL_CONTAINERS_VM"); chosen && *chosen) return fs::absolute(chosen);
    for (int version : {3, 2})
        if (kernelFiles(linuxFolder(version))) return linuxFolder(version);
    return linuxFolder(3);
}

std::optional<ContainerSettings> ContainerSettings::read(const fs::path& file) {
    try {
        auto document = parseJSON(readFileContents(file, 1 << 20), "settings.json");
        JSONRecord record(document, "settings.json");
        return ContainerSettings{record.integer<int64_t>("memoryMB"), record.integer<int64_t>("cpus")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasCustomLibraryRoot(const defaults::Store& store) { return customLibraryRoot(store).has_value(); }

bool hasCustomLibraryRoot() { return hasCustomLibraryRoot(defaults::mainAppDefaults()); }

std::string ContainerSettings::enabledKey(const defaults::Store& store) {
    auto root = customLibraryRoot(store);
    return root ? "BriselContainers." + *root : "BriselContainers";
}

std::string ContainerSettings::enabledKey() { return enabledKey(defaults::mainAppDefaults()); }

void ContainerSettings::save(const ContainerPaths& paths) const {
    fs::create_directories(paths.root);
    writeFileAtomically(paths.settingsFile(), nlohmann::json{{"memoryMB", memoryMB}, {"cpus", cpus}}.dump(), 0644);
}

}  // namespace brisel
