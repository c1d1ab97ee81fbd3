#include "machine/cli/FuzzTargets.h"

#include "machine/cli/HostMCPServer.h"
#include "machine/cli/MCPLines.h"

#include <unistd.h>

#include <stdexcept>

namespace brisel::fuzz {

int mcpLines(const uint8_t* data, size_t size) {
    int pipe[2];
    if (::pipe(pipe) != 0) return 0;
    // Small inputs fit the pipe; larger ones are cut to what it holds without blocking.
    size_t room = std::min<size_t>(size, 60'000);
    if (room > 0 && ::write(pipe[1], data, room) < 0) room = 0;
    ::close(pipe[1]);
    // No machine socket exists in this folder: relayed calls answer the connection failure.
    HostToolSender brisel = [](const UUID&, const std::string& action, const std::optional<std::string>& argument) {
        SnapshotReport report;
        report.name = action;
        report.state = argument.value_or("");
        return std::pair<std::string, SnapshotReport>{"done", report};
    };
    HostMCPServer server(UUID::random(), brisel, "/nonexistent-brisel-fuzz");
    MCPLines lines(pipe[0]);
    try {
        while (auto line = lines.readLine()) server.handleMessage(*line);
    } catch (const MCPRelayFailure&) {
    }
    ::close(pipe[0]);
    return 0;
}

}  // namespace brisel::fuzz
