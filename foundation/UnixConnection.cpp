#include "foundation/UnixConnection.h"

#include "foundation/FoundationError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace brisel {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` until `deadline`; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw FoundationError::system("wait on a socket", errno);
    }
}

}

UnixConnection::UnixConnection(int fd, size_t maximumLineLength) : m_fd(fd), m_framer(maximumLineLength) {
    int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0
        || ::fcntl(m_fd, F_SETFD, FD_CLOEXEC) != 0) {
        int error = errno;
        close();
        throw FoundationError::system("prepare a socket", error);
    }
}

UnixConnection::~UnixConnection() {
    close();
}

UnixConnection::UnixConnection(UnixConnection&& other) noexcept
    : m_fd(other.m_fd), m_framer(std::move(other.m_framer)), m_lines(std::move(other.m_lines)), m_closed(other.m_closed) {
    other.m_fd = -1;
}

UnixConnection& UnixConnection::operator=(UnixConnection&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_framer = std::move(other.m_framer);
        m_lines = std::move(other.m_lines);
        m_closed = other.m_closed;
        other.m_fd = -1;
    }
    return *this;
}

void UnixConnection::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

UnixConnection UnixConnection::connect(const std::filesystem::path& path, size_t maximumLineLength) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        throw FoundationError("The socket path " + curlyQuoted(text) + " is too long for a Unix socket.", ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw FoundationError::system("create a socket", errno);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        throw FoundationError::system("connect to", path, error);
    }
    return UnixConnection(fd, maximumLineLength);
}

uid_t UnixConnection::peerUser() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        throw FoundationError::system("identify the peer of a socket", errno);
    return credentials.uid;
}

void UnixConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (m_fd < 0) throw FoundationError("The connection is closed.", EBADF);
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(size_t(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw FoundationError::system("send on a socket", errno);
        if (!waitFor(m_fd, POLLOUT, deadline))
            throw FoundationError("The peer did not take the message in time.", ETIMEDOUT);
    }
}

void UnixConnection::sendLine(std::string_view message, std::chrono::milliseconds timeout) {
    if (message.find('\n') != std::string_view::npos)
        throw FoundationError("A message on a socket cannot hold a line break.", EINVAL);
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line += '\n';
    send(line, timeout);
}

UnixConnection::ReceiveStatus UnixConnection::receive() {
    if (m_framer.hasFailed()) return ReceiveStatus::lineTooLong;
    if (m_closed || m_fd < 0) return ReceiveStatus::closed;
    char buffer[65536];
    ssize_t got;
    do {
        got = ::recv(m_fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::open;
        if (errno != ECONNRESET) throw FoundationError::system("read from a socket", errno);
        got = 0;
    }
    if (got == 0) {
        m_closed = true;
        if (auto last = m_framer.finish()) m_lines.push_back(std::move(*last));
        return ReceiveStatus::closed;
    }
    std::vector<std::string> lines;
    bool fits = m_framer.feed(std::string_view(buffer, size_t(got)), lines);
    for (auto& line : lines) m_lines.push_back(std::move(line));
    return fits ? ReceiveStatus::open : ReceiveStatus::lineTooLong;
}

std::optional<std::string> UnixConnection::nextLine() {
    if (m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

std::optional<std::string> UnixConnection::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto line = nextLine()) return line;
        switch (receive()) {
        case ReceiveStatus::closed: return nextLine();
        case ReceiveStatus::lineTooLong:
            if (!m_lines.empty()) continue;
            throw FoundationError("The peer sent a message longer than "
                                      + std::to_string(m_framer.maximumLineLength()) + " bytes.",
                                  EMSGSIZE);
        case ReceiveStatus::open:
            if (!m_lines.empty()) continue;
            if (!waitFor(m_fd, POLLIN, deadline)) throw FoundationError("The peer did not answer in time.", ETIMEDOUT);
        }
    }
}

void UnixConnection::shutdownWrite() {
    if (m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) != 0 && errno != ENOTCONN)
        throw FoundationError::system("shut down a socket", errno);
}

}
