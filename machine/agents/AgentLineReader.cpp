#include "machine/agents/AgentLineReader.h"

#include "foundation/UTF8.h"
#include "machine/agents/wire/JSONRPC.h"

#include <unistd.h>

#include <cerrno>

namespace brisel {

void AgentLineReader::run(int descriptor) const {
    std::string pending;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (idle && idle()) continue;
            return;
        }
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        size_t start = 0;
        while ((newline = pending.find('\n', start)) != std::string::npos) {
            if (newline - start > maximumAgentLineBytes) return;
            std::string text = pending.substr(start, newline - start);
            if (!isValidUTF8(text)) return;
            start = newline + 1;
            if (!line(text)) return;
        }
        pending.erase(0, start);
        if (pending.size() > maximumAgentLineBytes) return;
    }
}

}  // namespace brisel
