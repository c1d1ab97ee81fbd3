#include "machine/cli/MCPLines.h"

#include "machine/agents/wire/JSONRPC.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisel {

namespace {

// A line's bytes without the newline may fill the whole limit.
constexpr size_t lineLimit = maximumAgentLineBytes;
constexpr size_t readSize = 65'536;
constexpr int writeWaitMilliseconds = 10'000;

int millisecondsLeft(std::optional<MCPLines::Deadline> until) {
    if (!until) return -1;
    auto left = *until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return whole > 0x7fffffff ? 0x7fffffff : static_cast<int>(whole);
}

}  // namespace

MCPLines::TimedOut::TimedOut() : MCPRelayFailure("The VM didn't answer within a minute.") {}

std::optional<std::string> MCPLines::readLine(std::optional<Deadline> until) {
    for (;;) {
        size_t newline = m_pending.find('\n', m_scanned);
        if (newline != std::string::npos) {
            if (newline > lineLimit) throw MCPRelayFailure("MCP message exceeds the 1 MiB limit.");
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            m_scanned = 0;
            return line;
        }
        m_scanned = m_pending.size();
        if (m_pending.size() > lineLimit) throw MCPRelayFailure("MCP message exceeds the 1 MiB limit.");
        if (!fill(until)) return std::nullopt;
    }
}

bool MCPLines::fill(std::optional<Deadline> until) {
    for (;;) {
        pollfd watch{m_descriptor, POLLIN, 0};
        int ready = ::poll(&watch, 1, millisecondsLeft(until));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw MCPRelayFailure("Cannot poll the MCP connection.");
        }
        if (ready == 0) throw TimedOut();
        char buffer[readSize];
        ssize_t count = ::read(m_descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw MCPRelayFailure("Cannot read the MCP connection.");
        }
        if (count == 0) return false;
        m_pending.append(buffer, static_cast<size_t>(count));
        return true;
    }
}

void MCPLines::write(std::string_view bytes, int descriptor, size_t chunk) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd watch{descriptor, POLLOUT, 0};
        int ready = ::poll(&watch, 1, writeWaitMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw MCPRelayFailure("Cannot poll the MCP connection.");
        }
        if (ready == 0)
            throw MCPRelayFailure("MCP output stopped accepting data. Restart the connection in your agent.");
        size_t size = std::min(chunk, bytes.size() - done);
        // send() keeps SIGPIPE away from sockets; pipes and files take write().
        ssize_t count = ::send(descriptor, bytes.data() + done, size, MSG_NOSIGNAL);
        if (count < 0 && errno == ENOTSOCK) count = ::write(descriptor, bytes.data() + done, size);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw MCPRelayFailure("MCP connection closed while sending a message.");
        }
        done += static_cast<size_t>(count);
    }
}

}  // namespace brisel
