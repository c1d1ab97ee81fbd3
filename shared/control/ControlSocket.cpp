#include "shared/control/ControlSocket.h"

#include "foundation/FoundationError.h"
#include "foundation/PrivateFolder.h"
#include "foundation/SocketLock.h"
#include "platform/dispatch/Clock.h"
#include "shared/control/MCPRelayFailure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace brisel::MachineLink {

using namespace std::chrono_literals;

namespace {

constexpr const char* cannotCreateFolder = "Cannot create Brisel's private control directory.";
constexpr const char* folderUnavailable = "Brisel's control directory is unavailable. Start the selected VM in Brisel.";
constexpr const char* folderNotPrivate = "Brisel's control directory must be owned by this account with permissions 0700.";
constexpr const char* noSocket = "The selected VM has no private control socket. Start it in Brisel and try again.";
constexpr const char* cannotMakeSocket = "Cannot create a VM control connection.";
constexpr const char* pathTooLong = "The VM control socket path is too long.";
constexpr const char* timedOut = "Timed out connecting to the selected VM.";
constexpr const char* stoppedEarly = "The selected VM stopped before the connection was ready.";
constexpr const char* foreignPeer = "The VM control endpoint belongs to another account.";
constexpr const char* notAccepting = "The selected VM is not accepting connections. Start it in Brisel and try again.";

// Closes a descriptor unless released.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

std::filesystem::path controlDirectory() {
    try {
        return privateFolder();
    } catch (const FoundationError&) {
        // The folder exists but fails its checks: the path is still the answer, and every use of it
        // fails those checks with the link's own sentence.
        const uid_t user = ::getuid();
        const std::filesystem::path runUser = "/run/user/" + std::to_string(user);
        struct stat status {};
        if (::stat(runUser.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user)
            return runUser / "brisel";
        return "/tmp/brisel-" + std::to_string(user);
    }
}

std::filesystem::path controlSocketPath(const UUID& machine, const std::filesystem::path& folder) {
    return folder / (lowercase(machine.string()) + ".sock");
}

void ensureControlDirectory(bool create, const std::filesystem::path& folder) {
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw MCPRelayFailure(cannotCreateFolder);
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd < 0) throw MCPRelayFailure(folderUnavailable);
    struct stat status {};
    if (::fstat(directory.fd, &status) != 0 || status.st_uid != ::getuid() || !S_ISDIR(status.st_mode) ||
        (status.st_mode & 07777) != 0700)
        throw MCPRelayFailure(folderNotPrivate);
}

int lockControlSocket(const UUID& machine, const std::filesystem::path& folder) {
    try {
        return SocketLock::acquire(SocketLock::pathFor(controlSocketPath(machine, folder)));
    } catch (const SocketLock::Failure& failure) {
        switch (failure.problem()) {
        case SocketLock::Problem::cannotOpen: throw MCPRelayFailure("Cannot open the VM control lock.");
        case SocketLock::Problem::notPrivate:
            throw MCPRelayFailure("The VM control lock must be a private file owned by this account.");
        case SocketLock::Problem::held: throw MCPRelayFailure("This VM already has a host control listener.");
        }
        throw;
    }
}

struct stat noControlSocketError(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 07777) != 0600)
        throw MCPRelayFailure(noSocket);
    return status;
}

int connectControlSocket(const UUID& machine, const std::filesystem::path& folder) {
    ensureControlDirectory(false, folder);
    const std::filesystem::path path = controlSocketPath(machine, folder);
    noControlSocketError(path);

    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket.fd < 0) throw MCPRelayFailure(cannotMakeSocket);
    const timeval sendLimit{5, 0};
    const int buffer = 1 << 20;
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0 ||
        ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0 ||
        ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0)
        throw MCPRelayFailure(cannotMakeSocket);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw MCPRelayFailure(pathTooLong);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    const auto deadline = dispatch::now() + 5s;
    for (;;) {
        if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EINPROGRESS) {
            // Not seen on Unix sockets here, but a connect in progress is what the rule is about.
            pollfd entry{socket.fd, POLLOUT, 0};
            if (::poll(&entry, 1, 5000) <= 0) throw MCPRelayFailure(timedOut);
            int pending = 0;
            socklen_t length = sizeof pending;
            if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
                throw MCPRelayFailure(stoppedEarly);
            break;
        }
        if (error == EAGAIN) {
            // The server's backlog is full: the connection is pending on its side. Try again until
            // the deadline.
            if (dispatch::now() >= deadline) throw MCPRelayFailure(timedOut);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (error == ECONNRESET || error == EPIPE) throw MCPRelayFailure(stoppedEarly);
        throw MCPRelayFailure(notAccepting);
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid())
        throw MCPRelayFailure(foreignPeer);
    return socket.release();
}

bool controlSocketIsLive(const UUID& machine, const std::filesystem::path& folder) {
    try {
        ensureControlDirectory(false, folder);
    } catch (const MCPRelayFailure&) {
        return false;
    }
    return SocketLock::isHeld(SocketLock::pathFor(controlSocketPath(machine, folder)));
}

bool isControlSocketHeld(const UUID& machine, const std::filesystem::path& folder) {
    return controlSocketIsLive(machine, folder);
}

}  // namespace brisel::MachineLink
