#pragma once
#include "foundation/LineFramer.h"
#include "foundation/UnixConnection.h"

#include <filesystem>
#include <optional>

namespace brisel {

// A listening Unix stream socket that only the same user can use:
// - it lives in a private folder (mode 0700, created when missing, owner and mode checked);
// - the socket file has mode 0600, so that clients can tell it from a socket someone else put there;
// - its lock file (SocketLock: the socket's path with ".lock" appended, "<uuid>.sock.lock") is held while
//   we serve, so a second server fails clearly, clients can tell whether a server is alive, and a socket
//   file left behind by a dead server is replaced only when its lock is free;
// - every accepted peer is checked (SO_PEERCRED) to be our own user before one byte is read.
// The listening descriptor is non-blocking: a read source calls accept() when it becomes readable.
class UnixSocketServer {
public:
    explicit UnixSocketServer(std::filesystem::path path,
                              size_t maximumLineLength = LineFramer::defaultMaximumLineLength);
    // Removes the socket file; the lock file stays (removing it would let two servers lock two files).
    ~UnixSocketServer();
    UnixSocketServer(const UnixSocketServer&) = delete;
    UnixSocketServer& operator=(const UnixSocketServer&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The lock file that belongs to a socket path (SocketLock::pathFor).
    static std::filesystem::path lockPathFor(const std::filesystem::path& socketPath);
    int fd() const { return m_fd; }

    // The next pending connection from our own user, or nullopt when none is waiting. Connections from
    // other users are closed unread.
    std::optional<UnixConnection> accept();
    // Waits up to `timeout` for a connection from our own user.
    std::optional<UnixConnection> accept(std::chrono::milliseconds timeout);

    // How many connections from other users were turned away.
    size_t rejectedConnections() const { return m_rejected; }

private:
    std::filesystem::path m_path;
    size_t m_maximumLineLength;
    int m_fd = -1;
    int m_lockFd = -1;
    size_t m_rejected = 0;
};

}
