// The `--mcp` role's reading loop: one request at a time, in arrival order, on the calling thread.
#include "machine/cli/HostMCPServer.h"
#include "machine/cli/MCPLines.h"

#include <csignal>
#include <unistd.h>

namespace brisel {

namespace {

void writeText(int descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = ::write(descriptor, text.data() + done, text.size() - done);
        if (count <= 0) return;
        done += static_cast<size_t>(count);
    }
}

}  // namespace

int runHostMCPRelay(const std::vector<std::string>& arguments, const HostMCPRelayOptions& options) {
    std::optional<UUID> machine;
    if (arguments.size() == 2 && arguments[0] == "--mcp") machine = UUID::parse(arguments[1]);
    if (!machine) {
        writeText(options.errors, "Usage: BriselMachine --mcp <VM UUID>\n");
        return 2;
    }
    // A reader that leaves must end the relay with a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    HostMCPServer server(*machine, options.brisel, options.folder);
    MCPLines input(options.input);
    try {
        while (auto line = input.readLine()) {
            if (auto answer = server.handleMessage(*line)) MCPLines::write(*answer + "\n", options.output, 512);
        }
    } catch (const MCPRelayFailure& failure) {
        writeText(options.errors, "Brisel: " + failure.message() + "\n");
        server.vm().drop();
        return 1;
    }
    server.vm().drop();
    return 0;
}

}  // namespace brisel
