#include "machine/agents/wire/ConnectionWriter.h"

#include "machine/agents/wire/JSONRPC.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace brisel {

bool ConnectionWriter::write(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    if (bytes.size() > maximumAgentLineBytes) return false;
    std::lock_guard guard(m_lock);
    if (m_closed) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a vanished peer is a failed write, not a signal that ends the process.
        ssize_t n = ::send(m_descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void ConnectionWriter::markClosed() {
    std::lock_guard guard(m_lock);
    m_closed = true;
}

}  // namespace brisel
