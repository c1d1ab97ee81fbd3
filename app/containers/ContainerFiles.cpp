#include "app/containers/ContainerFiles.h"

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace brisel::ContainerFiles {

namespace fs = std::filesystem;

Failure Failure::download(const std::string& reason) {
    return {Kind::download, reason, "The Linux kernel didn't download: " + reason};
}
Failure Failure::unpack(const std::string& reason) {
    return {Kind::unpack, reason, "The Linux kernel couldn't be unpacked: " + reason};
}
Failure Failure::damaged() {
    return {Kind::damaged, "", "The download of the Linux kernel was damaged. Click Try Again to download it again."};
}

bool isInstalled(const ContainerPaths& paths) {
    const char* chosen = std::getenv("BRISEL_CONTAINERS_VM");
    const fs::path folder = chosen && *chosen ? paths.linuxFiles() : paths.linuxFolder(currentVersion);
    return ContainerPaths::kernelFiles(folder);
}

void removeOtherVersions(const ContainerPaths& paths, int inUse, const std::function<void(const std::string&)>& log) {
    if (!ContainerPaths::kernelFiles(paths.linuxFolder(inUse))) return;
    const fs::path folder = paths.root / "VM";
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) names.push_back(it->path().filename().string());
    if (error) return;
    for (const std::string& name : names) {
        const size_t first = name.find_first_not_of('.');
        if (first == std::string::npos) continue;
        const std::string key = name.substr(first, name.find('.', first) - first);
        std::string_view digits(key);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        long long version = 0;
        auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size()) continue;
        if (version > inUse) continue;
        if (version == inUse && name == std::to_string(inUse)) continue;
        if (log) log("Removing " + name + " of Linux for containers: version " + std::to_string(inUse) + " is in use");
        std::error_code ignored;
        fs::remove_all(folder / name, ignored);
    }
}

}  // namespace brisel::ContainerFiles
