#include "app/library/MachineLocation.h"

#include "platform/workspace/Trash.h"
#include "platform/workspace/Volumes.h"

namespace fs = std::filesystem;

namespace brisel {

fs::path standardized(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool isInTrash(const fs::path& path) { return workspace::isInTrash(standardized(path)); }

MachineLocation MachineLocation::make(const fs::path& folder) {
    fs::path path = standardized(folder);
    return {path.string(), workspace::makeBookmark(path)};
}

std::optional<fs::path> MachineLocation::resolvedURL() const {
    auto usable = [](const fs::path& folder) {
        std::error_code error;
        return fs::is_directory(folder, error) && !isInTrash(folder);
    };
    if (bookmark) {
        if (auto folder = workspace::resolveBookmark(*bookmark); folder && usable(*folder)) return standardized(*folder);
    }
    if (!path.empty() && usable(path)) return standardized(path);
    return std::nullopt;
}

std::string MachineLocation::folderName() const {
    fs::path folder = resolvedURL().value_or(fs::path(path));
    std::string name = standardized(folder).filename().string();
    return name.empty() ? folder.string() : name;
}

std::optional<std::string> MachineLocation::volumeName() const {
    auto folder = resolvedURL();
    if (!folder) return std::nullopt;
    workspace::MountTable table = workspace::MountTable::current();
    if (workspace::volumeIsInternal(*folder, table) == true) return std::nullopt;
    return workspace::volumeName(*folder, table);
}

std::string MachineLocation::displayName() const {
    if (auto volume = volumeName()) return folderName() + " on " + *volume;
    return folderName();
}

}  // namespace brisel
