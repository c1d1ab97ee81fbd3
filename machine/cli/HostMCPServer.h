#pragma once
// The tool server through which a coding agent controls one machine (`BriselMachine --mcp <uuid>`): it
// answers the handshake itself, lists the machine's tools with six host tools, serves the host tools
// through the main app (so they work whether the machine runs or not) and passes every other tool
// call unchanged to the machine's control socket. Used on one thread.
#include "foundation/UUID.h"
#include "machine/cli/VMServerConnection.h"
#include "shared/model/SnapshotReport.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisel {

// Sends an action (with its argument) about a machine to the main app and waits for the final reply:
// the app's message and the machine's snapshot report. Throws a failure whose what() is the text the
// agent reads.
using HostToolSender = std::function<std::pair<std::string, SnapshotReport>(
    const UUID& machine, const std::string& action, const std::optional<std::string>& argument)>;

class HostMCPServer {
public:
    // `folder`: the control folder of the machine's socket.
    HostMCPServer(const UUID& machine, HostToolSender brisel, std::filesystem::path folder);

    // The answer to one input line (without its newline), or none for a notification.
    std::optional<std::string> handleMessage(std::string_view line);
    // A host tool's result; throws with the text of an error result.
    nlohmann::json callHostTool(const std::string& name, const nlohmann::json& arguments);

    static const nlohmann::json& toolList();
    static const std::string& instructions();

    VMServerConnection& vm() { return m_vm; }
    const std::optional<nlohmann::json>& initialization() const { return m_initialization; }

private:
    UUID m_machine;
    HostToolSender m_brisel;
    std::optional<nlohmann::json> m_initialization;
    VMServerConnection m_vm;
};

struct HostMCPRelayOptions {
    HostToolSender brisel;
    std::filesystem::path folder;  // the control folder
    int input = 0;
    int output = 1;
    int errors = 2;
};

// The whole `--mcp` role: `arguments` are the process's without its path. The exit status.
int runHostMCPRelay(const std::vector<std::string>& arguments, const HostMCPRelayOptions& options);

}  // namespace brisel
