#include "machine/cli/HostMCPServer.h"

#include "foundation/ISO8601.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <set>

namespace brisel {

using nlohmann::json;

namespace {

constexpr const char* whenOff =
    "brisel_start starts it: it, brisel_stop and the snapshot tools work whether this VM runs or not.";

bool isValidUTF8(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = b[i];
        size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) length = 3, low = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) length = 3;
        else if (c == 0xED) length = 3, high = 0x9F;
        else if (c == 0xF0) length = 4, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) length = 4, high = 0x8F;
        else return false;
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (b[i + k] < lo || b[i + k] > hi) return false;
        }
        i += length;
    }
    return true;
}

std::string errorAnswer(const json& id, int code, const std::string& message) {
    return jsonRPCResponse(id, nullptr, JSONRPCError{code, message}).value_or("");
}

json snapshotObject(const SnapshotReport::Snapshot& snapshot) {
    return json{{"id", snapshot.id.string()},
                {"name", snapshot.name},
                {"createdAt", formatISO8601(snapshot.createdAt)},
                {"hasSession", snapshot.hasSession},
                {"takenBy", snapshot.takenBy.value_or("outside")}};
}

const std::set<std::string>& perMachineToolNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        for (const auto& tool : VMControlServer::tools()) found.insert(tool.at("name").get<std::string>());
        return found;
    }();
    return names;
}

}  // namespace

HostMCPServer::HostMCPServer(const UUID& machine, HostToolSender brisel, std::filesystem::path folder)
    : m_machine(machine), m_brisel(std::move(brisel)), m_vm(machine, whenOff, std::move(folder)) {}

std::optional<std::string> HostMCPServer::handleMessage(std::string_view line) {
    if (!isValidUTF8(line)) return errorAnswer(nullptr, -32700, "Invalid JSON");
    JSONRPCLine parsed = parseJSONRPCLine(line);
    if (auto* ready = std::get_if<JSONRPCReadyAnswer>(&parsed)) return ready->line;
    if (std::holds_alternative<JSONRPCNotification>(parsed)) return std::nullopt;
    auto& request = std::get<JSONRPCRequest>(parsed);
    const json& id = request.id;
    const json& params = request.params;

    if (request.method == "initialize") {
        auto version = params.find("protocolVersion");
        if (version == params.end() || !version->is_string())
            return errorAnswer(id, -32602, "protocolVersion is required");
        m_initialization = params;
        m_vm.initialization = params;
        json result = initializeResult(instructions());
        return jsonRPCResult(id, std::move(result)).value_or("");
    }
    if (request.method == "ping") {
        json result = json::object();
        return jsonRPCResult(id, std::move(result)).value_or("");
    }
    if (request.method == "tools/list") {
        if (!m_initialization) return errorAnswer(id, -32000, "Initialize first");
        json tools = VMControlServer::tools();
        for (const auto& tool : toolList()) tools.push_back(tool);
        return jsonRPCResult(id, json{{"tools", std::move(tools)}}).value_or("");
    }
    if (request.method == "tools/call") {
        if (!m_initialization) return errorAnswer(id, -32000, "Initialize first");
        auto name = params.find("name");
        auto arguments = params.find("arguments");
        if (name == params.end() || !name->is_string() || (arguments != params.end() && !arguments->is_object()))
            return errorAnswer(id, -32602, "A tool name and object arguments are required");
        const std::string& tool = name->get_ref<const std::string&>();
        bool isHostTool = false;
        for (const auto& entry : toolList()) isHostTool = isHostTool || entry.at("name") == tool;
        if (isHostTool) {
            json result;
            try {
                result = callHostTool(tool, arguments == params.end() ? json::object() : *arguments);
            } catch (const std::exception& failure) {
                result = toolErrorResult(failure.what());
            }
            return jsonRPCResult(id, std::move(result)).value_or("");
        }
        if (perMachineToolNames().count(tool)) return m_vm.relay(std::string(line), id);
        return errorAnswer(id, -32602, "Unknown tool: " + tool);
    }
    return errorAnswer(id, -32601, "Method not found");
}

json HostMCPServer::callHostTool(const std::string& name, const json& arguments) {
    std::string action;
    std::optional<std::string> argument;
    bool snapshotTool = name != "brisel_start" && name != "brisel_stop";
    if (name == "brisel_start") {
        rejectUnexpectedArguments(arguments, {});
        action = "start";
    } else if (name == "brisel_stop") {
        rejectUnexpectedArguments(arguments, {"force"});
        bool force = false;
        if (auto found = arguments.find("force"); found != arguments.end()) {
            if (!found->is_boolean()) throw VMControlFailure("force must be a boolean.");
            force = found->get<bool>();
        }
        action = force ? "force-stop" : "stop";
    } else if (name == "brisel_snapshots") {
        rejectUnexpectedArguments(arguments, {});
        action = "snapshots";
    } else if (name == "brisel_take_snapshot") {
        rejectUnexpectedArguments(arguments, {"name"});
        action = "snapshot";
        argument = stringArgument("name", arguments, 200);
    } else {
        rejectUnexpectedArguments(arguments, {"snapshot"});
        action = name == "brisel_revert_snapshot" ? "revert" : "delete-snapshot";
        argument = stringArgument("snapshot", arguments, 200);
        if (!argument) throw VMControlFailure("snapshot is required: its id or name.");
    }
    auto [message, report] = m_brisel(m_machine, action, argument);
    json answer{{"message", message}, {"vm", {{"name", report.name}, {"state", report.state}}}};
    if (snapshotTool) {
        json list = json::array();
        for (const auto& snapshot : report.snapshots) list.push_back(snapshotObject(snapshot));
        answer["snapshots"] = std::move(list);
        if (report.snapshot) answer["snapshot"] = snapshotObject(*report.snapshot);
    }
    return toolStructuredResult(std::move(answer));
}

}  // namespace brisel
