#include "machine/containers/api/ClientName.h"

#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace brisel::containers {

namespace {

std::optional<pid_t> parentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    // The command name in parentheses may hold spaces and ")": the fields follow the last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return pid_t(parent);
}

}  // namespace

std::string processNameFromPath(const std::string& path) {
    std::vector<std::string> pieces;
    std::istringstream split(path);
    for (std::string piece; std::getline(split, piece, '/');)
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty()) return path;
    const std::string& name = pieces.back();
    for (const auto& piece : pieces) {
        if (piece.size() > 4 && piece.ends_with(".app")) {
            std::string application = piece.substr(0, piece.size() - 4);
            return application == name ? name : name + " in " + application;
        }
    }
    return name;
}

std::optional<std::string> processName(pid_t pid) {
    char buffer[4096];
    ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (length < 1) return std::nullopt;
    std::string path(buffer, size_t(length));
    // A program replaced on disk since it started reads as "… (deleted)".
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return processNameFromPath(path);
}

std::string clientDescription(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (socket < 0 || ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
        return "a client the system doesn't name";
    std::string description;
    int parts = 0;
    pid_t pid = credentials.pid;
    while (pid > 1) {
        auto name = processName(pid);
        if (!name) break;
        description += (parts ? " \xE2\x86\x90 " : "") + *name + " " + std::to_string(pid);
        ++parts;
        auto parent = parentOf(pid);
        if (!parent || *parent == pid || parts == 4) break;
        pid = *parent;
    }
    if (parts == 0) return "process " + std::to_string(credentials.pid);
    return description;
}

}  // namespace brisel::containers
