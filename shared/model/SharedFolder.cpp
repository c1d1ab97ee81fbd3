#include "shared/model/SharedFolder.h"

#include "platform/defaults/Defaults.h"
#include "platform/virtualization/DirectoryShare.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace brisel {

namespace fs = std::filesystem;

std::string SharedFolder::uniqueShareName(const fs::path& folder, const std::vector<SharedFolder>& shares) {
    fs::path last = folder.filename();
    if (last.empty()) last = folder.parent_path().filename();  // "/a/b/" names b
    std::string base = virtualization::canonicalDirectoryShareName(last.string()).value_or("Folder");
    auto taken = [&](const std::string& candidate) {
        return std::any_of(shares.begin(), shares.end(), [&](const SharedFolder& s) { return s.name == candidate; });
    };
    std::string candidate = base;
    for (uint64_t n = 2; taken(candidate); ++n) candidate = base + " " + std::to_string(n);
    return candidate;
}

std::string SharedFolder::guestPath(const std::string& name, GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return "/Volumes/My Shared Files/" + name;
    case GuestOS::windows: return "Z:\\" + name;
    case GuestOS::linux: return "/media/Brisel/" + name;
    }
    return name;
}

std::optional<std::vector<uint8_t>> SharedFolder::makeBookmark(const fs::path& folder) {
    struct stat info {};
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (error || ::stat(absolute.c_str(), &info) != 0) return std::nullopt;
    nlohmann::json record = {{"path", absolute.string()}, {"device", uint64_t(info.st_dev)}, {"inode", uint64_t(info.st_ino)}};
    std::string text = encodeCompactJSON(record);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<fs::path> SharedFolder::resolveBookmark(const std::vector<uint8_t>& bookmark) {
    nlohmann::json record = nlohmann::json::parse(bookmark.begin(), bookmark.end(), nullptr, false);
    if (!record.is_object()) return std::nullopt;
    auto path = record.find("path");
    if (path == record.end() || !path->is_string()) return std::nullopt;
    fs::path result = path->get<std::string>();
    if (!result.is_absolute()) return std::nullopt;
    return result;
}

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

std::optional<std::string> SocketForward::portProblem(uint32_t port, bool toVM) {
    if (port == 0 || port == 4294967295u) return "A vsock port is 1 to " + std::to_string(4294967294u) + ".";
    if (toVM && port < 1024)
        return "Port " + std::to_string(port) +
               " is below 1024, where Brisel Tools listen in the VM: forward a port from 1024 on.";
    if (!toVM && port >= 51780 && port <= 51799)
        return "Ports " + std::to_string(51780) + " to " + std::to_string(51799) + " are Brisel's own: forward another.";
    return std::nullopt;
}

std::optional<std::string> SocketForward::pathProblem(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return "A forward's socket path is absolute, such as /Users/you/vm.sock, not \xE2\x80\x9C" + path + "\xE2\x80\x9D.";
    if (path.size() > 103) return path + " is too long for a socket: 103 bytes at most.";
    fs::path folder = fs::path(path).parent_path();
    if (!isDirectory(folder)) return path + "'s folder isn't there.";
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) return path + " is a file that isn't a socket.";
    return std::nullopt;
}

static constexpr const char* allowedTargetsKey = "BriselSocketForwardTargets";

std::vector<std::string> SocketForward::allowedHostTargets() {
    std::vector<std::string> paths;
    auto text = defaults::mainAppDefaults().string(allowedTargetsKey);
    if (!text) return paths;
    nlohmann::json value;
    try {
        value = parseJSON(*text, allowedTargetsKey);
    } catch (const FoundationError&) {
        return paths;  // a damaged setting allows nothing
    }
    if (!value.is_array()) return paths;
    for (const auto& entry : value)
        if (entry.is_string()) paths.push_back(entry.get<std::string>());
    return paths;
}

void SocketForward::setAllowedHostTargets(const std::vector<std::string>& paths) {
    defaults::mainAppDefaults().set(allowedTargetsKey, encodeCompactJSON(nlohmann::json(paths)));
}

std::optional<std::string> SocketForward::problem(const SocketForward& forward) {
    if (auto sentence = portProblem(forward.port, forward.toVM)) return sentence;
    if (auto sentence = pathProblem(forward.path)) return sentence;
    if (!forward.toVM) return hostTargetProblem(forward.path);
    return std::nullopt;
}

std::optional<std::string> SocketForward::hostTargetProblem(const std::string& path) {
    // Compared after making both sides normal, so that "/a/./b.sock" cannot slip past "/a/b.sock".
    fs::path wanted = fs::path(path).lexically_normal();
    for (const auto& allowed : allowedHostTargets())
        if (fs::path(allowed).lexically_normal() == wanted) return std::nullopt;
    return path + " isn't one of the sockets chosen in Brisel's settings for forwards toward the Mac: add it there first.";
}

}  // namespace brisel
