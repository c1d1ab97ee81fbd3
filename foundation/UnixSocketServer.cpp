#include "foundation/UnixSocketServer.h"

#include "foundation/FoundationError.h"
#include "foundation/PrivateFolder.h"
#include "foundation/SocketLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brisel {

std::filesystem::path UnixSocketServer::lockPathFor(const std::filesystem::path& socketPath) {
    return SocketLock::pathFor(socketPath);
}

UnixSocketServer::UnixSocketServer(std::filesystem::path path, size_t maximumLineLength)
    : m_path(std::move(path)), m_maximumLineLength(maximumLineLength) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = m_path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        throw FoundationError("The socket path " + curlyQuoted(text) + " is too long for a Unix socket.", ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    const std::filesystem::path folder = m_path.has_parent_path() ? m_path.parent_path() : std::filesystem::path(".");
    preparePrivateDirectory(folder);

    const std::filesystem::path lockPath = lockPathFor(m_path);
    try {
        m_lockFd = SocketLock::acquire(lockPath);
    } catch (const SocketLock::Failure& failure) {
        if (failure.problem() == SocketLock::Problem::held)
            throw FoundationError("Another process already listens on " + curlyQuoted(text) + ".", EADDRINUSE);
        throw;
    }
    auto giveUp = [&](FoundationError error) {
        if (m_fd >= 0) ::close(m_fd);
        ::close(m_lockFd);
        m_fd = m_lockFd = -1;
        throw error;
    };

    // With the lock ours, a socket file here was left by a server that is gone.
    struct stat status {};
    if (::lstat(m_path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode))
            giveUp(FoundationError("The path " + curlyQuoted(text) + " is taken by something that is not a socket.", EEXIST));
        if (::unlink(m_path.c_str()) != 0) giveUp(FoundationError::system("remove the stale socket", m_path, errno));
    }

    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) giveUp(FoundationError::system("create a socket", errno));
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        giveUp(FoundationError::system("bind the socket", m_path, errno));
    // The folder is private, so nobody can reach the socket before its mode is narrowed here; clients
    // accept only a socket of mode 0600.
    if (::chmod(m_path.c_str(), 0600) != 0) {
        int error = errno;
        ::unlink(m_path.c_str());
        giveUp(FoundationError::system("make the socket private", m_path, error));
    }
    if (::listen(m_fd, 64) != 0) {
        int error = errno;
        ::unlink(m_path.c_str());
        giveUp(FoundationError::system("listen on", m_path, error));
    }
}

UnixSocketServer::~UnixSocketServer() {
    if (m_fd >= 0) {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
}

std::optional<UnixConnection> UnixSocketServer::accept() {
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            throw FoundationError::system("accept a connection on", m_path, errno);
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid()) {
            ::close(fd);
            ++m_rejected;
            continue;
        }
        return UnixConnection(fd, m_maximumLineLength);
    }
}

std::optional<UnixConnection> UnixSocketServer::accept(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto connection = accept()) return connection;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) < 0 && errno != EINTR)
            throw FoundationError::system("wait for a connection on", m_path, errno);
    }
}

}
