#pragma once
// The lists that connect a guest with the host: shared folders, forwarded TCP ports and socket
// forwards between a host Unix socket and a guest vsock port.
#include "shared/model/GuestOS.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct SharedFolder {
    UUID id;
    std::string name;
    std::string path;
    std::optional<std::vector<uint8_t>> bookmark;
    bool isReadOnly = false;

    friend bool operator==(const SharedFolder&, const SharedFolder&) = default;

    // The name for a new share of `folder` that differs from every name in `shares`.
    static std::string uniqueShareName(const std::filesystem::path& folder, const std::vector<SharedFolder>& shares);
    static std::string guestPath(const std::string& name, GuestOS guest);
    // Bytes that find the folder again: here, its absolute path and its inode identity.
    static std::optional<std::vector<uint8_t>> makeBookmark(const std::filesystem::path& folder);
    // Where a bookmark of makeBookmark leads: its recorded path, also when the folder there is no longer
    // the one bookmarked (a stale bookmark). None for bytes that are not such a bookmark.
    static std::optional<std::filesystem::path> resolveBookmark(const std::vector<uint8_t>& bookmark);
};

struct ForwardedPort {
    UUID id;
    uint16_t hostPort = 0;
    uint16_t guestPort = 0;
    friend bool operator==(const ForwardedPort&, const ForwardedPort&) = default;
};

struct SocketForward {
    uint32_t port = 0;
    std::string path;
    bool toVM = false;
    friend bool operator==(const SocketForward&, const SocketForward&) = default;

    static std::optional<std::string> portProblem(uint32_t port, bool toVM);
    static std::optional<std::string> pathProblem(const std::string& path);
    // A forward toward the host (toVM false) connects guests to a host socket: only sockets the user
    // listed in the settings ("BriselSocketForwardTargets", an array of paths in JSON) may be reached.
    static std::optional<std::string> hostTargetProblem(const std::string& path);
    // The checks of a forward as it is entered, in order (port, path, and for a forward toward the
    // host the chosen sockets); the first sentence, or nullopt when the forward may be used.
    static std::optional<std::string> problem(const SocketForward& forward);
    static std::vector<std::string> allowedHostTargets();
    static void setAllowedHostTargets(const std::vector<std::string>& paths);
};

// True when the path names a directory (following links); false on any failure.
bool isDirectory(const std::filesystem::path& path);

}  // namespace brisel
