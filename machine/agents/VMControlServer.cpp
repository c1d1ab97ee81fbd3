#include "machine/agents/VMControlServer.h"

#include "machine/agents/GuestExecutionRequests.h"
#include "machine/agents/VMAgentTools.h"
#include "machine/agents/VMScreenTools.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {

using nlohmann::json;

namespace {

const char* const agentControlOff =
    "Agent control is off for this VM. Allow it in Brisel, in this VM's Settings \u203a AI Agents.";
const char* const interruptedText =
    "This call was interrupted: the VM's connection to Brisel started over while it was in flight, for a snapshot, a "
    "revert or a restart. It may or may not have happened. Check, then call it again if you still need it.";
constexpr size_t maximumInitializedClients = 48;

std::string errorAnswer(const json& id, int code, const std::string& message) {
    return jsonRPCResponse(id, nullptr, JSONRPCError{code, message}).value_or(std::string());
}

std::optional<std::string> resultAnswer(const json& id, const json& result) { return jsonRPCResponse(id, &result); }

}  // namespace

VMAgentTools::~VMAgentTools() = default;
VMScreenTools::~VMScreenTools() = default;

std::shared_ptr<VMControlServer> VMControlServer::make(VMControlBackend backend) {
    std::shared_ptr<VMControlServer> server(new VMControlServer(std::move(backend)));
    server->m_executions = GuestExecutionRequests::make(server->m_backend.sendExecution,
                                                        server->m_backend.sendAdminExecution, 600);
    std::weak_ptr<VMControlServer> weak = server;
    server->m_executions->onFinished = [weak](const UUID& job) {
        if (auto self = weak.lock()) self->executionFinished(job);
    };
    server->m_executions->onOutput = [weak](const UUID& job) {
        if (auto self = weak.lock()) self->executionOutput(job);
    };
    return server;
}

VMControlServer::VMControlServer(VMControlBackend backend) : m_backend(std::move(backend)) {}

VMControlServer::~VMControlServer() {
    for (auto& [job, waits] : m_execWaits) {
        for (auto& wait : waits) wait.timer.cancel();
    }
    if (m_releaseTimer) m_releaseTimer->cancel();
    if (mask && mask->idle) mask->idle->cancel();
    for (auto& [client, calls] : m_running) {
        for (auto& [key, call] : calls) call.handle.cancel();
    }
}

const std::set<std::string>& VMControlServer::screenToolNames() {
    static const std::set<std::string> names = {"brisel_act",        "brisel_observe",      "brisel_tree",
                                                "brisel_screenshot", "brisel_mouse_move",   "brisel_mouse_button",
                                                "brisel_scroll",     "brisel_key"};
    return names;
}

std::optional<std::string> VMControlServer::handleLine(std::string_view line, const UUID& client,
                                                       const CallerStanding& caller, Origin origin) {
    JSONRPCLine parsed = parseJSONRPCLine(line);
    if (auto* ready = std::get_if<JSONRPCReadyAnswer>(&parsed)) return ready->line;
    if (auto* notification = std::get_if<JSONRPCNotification>(&parsed)) {
        handleNotification(notification->method, notification->params, client, caller, origin);
        return std::nullopt;
    }
    auto& request = std::get<JSONRPCRequest>(parsed);
    if (!m_backend.enabled()) {
        cancelRunningCalls();
        cancelAllJobs();
    }
    return handleRequest(request.method, request.id, request.params, client, caller, origin);
}

void VMControlServer::handleNotification(const std::string& method, const json& params, const UUID& client,
                                         const CallerStanding& caller, Origin origin) {
    if (method == "brisel/relay") {
        // A token names a guest agent's calls to the time-travel provider across reconnections, so it
        // is taken only from a connection that proved its guest user, and stays bound to that user.
        if (origin != Origin::guest || !caller.isAllowed() || !caller.user) return;
        auto token = params.find("token");
        if (token == params.end() || !token->is_string() || !isValidAgentToken(token->get_ref<const std::string&>())) {
            return;
        }
        m_tokens[client] = RelayToken{token->get<std::string>(), *caller.user};
        return;
    }
    if (method == "notifications/cancelled") {
        auto requestId = params.find("requestId");
        if (requestId == params.end()) return;
        auto calls = m_running.find(client);
        if (calls == m_running.end()) return;
        auto call = calls->second.find(requestKey(*requestId));
        if (call != calls->second.end()) call->second.handle.cancel();
    }
}

std::optional<std::string> VMControlServer::handleRequest(const std::string& method, const json& id,
                                                          const json& params, const UUID& client,
                                                          const CallerStanding& caller, Origin origin) {
    if (method == "initialize") return initialize(id, params, client, origin);
    if (method == "ping") return resultAnswer(id, json::object());
    if (method == "tools/list") {
        if (!initialized.count(client)) return errorAnswer(id, -32000, "Initialize first");
        json list = tools();
        if (origin == Origin::guest && agentTools) {
            json extra = agentTools->tools();
            if (extra.is_array()) list.insert(list.end(), extra.begin(), extra.end());
        }
        return resultAnswer(id, json{{"tools", std::move(list)}});
    }
    if (method == "tools/call") {
        if (!initialized.count(client)) return errorAnswer(id, -32000, "Initialize first");
        return toolsCall(id, params, client, caller, origin);
    }
    if (origin == Origin::mac) {
        if (method == "brisel/check-account" || method == "brisel/auto-sign-in" || method == "brisel/sign-in" ||
            method == "brisel/type-password" || method == "brisel/touch-id") {
            return accountMethod(method, id, params, client);
        }
        if (method == "brisel/copy") return copy(id, params);
    }
    if (origin == Origin::guest && method == "brisel/resend") return resend(id, params, client, caller);
    return errorAnswer(id, -32601, "Method not found");
}

std::optional<std::string> VMControlServer::initialize(const json& id, const json& params, const UUID& client,
                                                       Origin origin) {
    auto version = params.find("protocolVersion");
    if (version == params.end() || !version->is_string()) {
        return errorAnswer(id, -32602, "protocolVersion is required");
    }
    if (!initialized.count(client) && initialized.size() >= maximumInitializedClients) {
        return errorAnswer(id, -32000, "Too many clients");
    }
    initialized.insert(client);
    origins[client] = origin;
    auto info = params.find("clientInfo");
    if (auto name = agentName(info != params.end() ? &*info : nullptr)) {
        clientNames[client] = *name;
    } else {
        clientNames.erase(client);
    }
    if (onInitialize) onInitialize(client);
    std::string instructions = instructionsText();
    if (origin == Origin::guest && agentTools) {
        std::string extra = agentTools->instructions();
        if (!extra.empty()) instructions += "\n\n" + extra;
    }
    return resultAnswer(id, initializeResult(instructions));
}

std::optional<std::string> VMControlServer::toolsCall(const json& id, const json& params, const UUID& client,
                                                      const CallerStanding& caller, Origin origin) {
    auto name = params.find("name");
    auto argumentsMember = params.find("arguments");
    if (name == params.end() || !name->is_string() ||
        (argumentsMember != params.end() && !argumentsMember->is_object())) {
        return errorAnswer(id, -32602, "A tool name and object arguments are required");
    }
    const std::string toolName = name->get<std::string>();
    json arguments = argumentsMember != params.end() ? *argumentsMember : json::object();

    if (origin == Origin::guest && agentTools) {
        json extra = agentTools->tools();
        bool provided = false;
        if (extra.is_array()) {
            for (const auto& tool : extra) {
                if (tool.is_object() && tool.value("name", json()) == toolName) provided = true;
            }
        }
        if (provided) {
            if (!caller.isAllowed()) return resultAnswer(id, toolErrorResult(*caller.refusal));
            if (!m_backend.enabled()) return resultAnswer(id, addNotices(toolErrorResult(agentControlOff), client));
            std::optional<AgentCall> identity;
            auto token = relayToken(client, caller.user);
            auto idText = agentCallIdText(id);
            if (token && idText) identity = AgentCall{*token, *idText};
            std::weak_ptr<VMControlServer> weak = weak_from_this();
            return deferredAnswer(client, [&](std::function<void(std::string)> deliver) {
                agentTools->call(toolName, arguments, identity, caller.user, [weak, client, id, deliver](json result) {
                    auto self = weak.lock();
                    if (!self) return;
                    auto line = jsonRPCResponse(id, &(result = self->addNotices(std::move(result), client)));
                    if (line) deliver(limitAnswerSize(*line, id));
                });
            });
        }
    }

    bool inCatalogue = false;
    for (const auto& tool : tools()) {
        if (tool["name"] == toolName) inCatalogue = true;
    }
    if (!inCatalogue) return errorAnswer(id, -32602, "Unknown tool: " + toolName);
    json result;
    try {
        auto routed = routeTool(toolName, std::move(arguments), id, client, caller);
        if (!routed) return std::nullopt;
        result = std::move(*routed);
    } catch (const VMControlFailure& failure) {
        result = toolErrorResult(failure.message());
    } catch (const std::exception& failure) {
        result = toolErrorResult(failure.what());
    }
    auto line = jsonRPCResult(id, addNotices(std::move(result), client));
    if (!line) return std::nullopt;
    return limitAnswerSize(std::move(*line), id);
}

std::optional<std::string> VMControlServer::resend(const json& id, const json& params, const UUID& client,
                                                   const CallerStanding& caller) {
    auto request = params.find("request");
    if (request == params.end() || !request->is_object() || request->value("method", json()) != "tools/call") {
        return errorAnswer(id, -32000, interruptedText);
    }
    // A re-sent call acts like the call itself: it needs an allowed caller, agent control on, and the
    // token this very guest user relayed.
    if (!caller.isAllowed()) return resultAnswer(id, toolErrorResult(*caller.refusal));
    if (!m_backend.enabled()) return resultAnswer(id, addNotices(toolErrorResult(agentControlOff), client));
    auto token = relayToken(client, caller.user);
    auto idText = agentCallIdText(id);
    if (agentTools && token && idText) {
        std::weak_ptr<VMControlServer> weak = weak_from_this();
        return deferredAnswer(client, [&](std::function<void(std::string)> deliver) {
            agentTools->resend(*token, *idText, [weak, client, id, deliver](json result) {
                auto self = weak.lock();
                if (!self) return;
                auto line = jsonRPCResponse(id, &(result = self->addNotices(std::move(result), client)));
                if (line) deliver(limitAnswerSize(*line, id));
            });
        });
    }
    return resultAnswer(id, addNotices(toolErrorResult(interruptedText), client));
}

std::optional<std::string> VMControlServer::copy(const json& id, const json& params) {
    if (!m_backend.copyFiles) return errorAnswer(id, -32601, "Method not found");
    if (!m_backend.enabled()) return errorAnswer(id, -32000, agentControlOff);
    try {
        return resultAnswer(id, m_backend.copyFiles(params));
    } catch (const std::exception& failure) {
        return errorAnswer(id, -32000, failure.what());
    }
}

std::optional<std::string> VMControlServer::deferredAnswer(
    const UUID& client, const std::function<void(std::function<void(std::string)>)>& start) {
    struct Cells {
        std::optional<std::string> answer;
        bool returned = false;
        bool delivered = false;
    };
    auto cells = std::make_shared<Cells>();
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    start([cells, weak, client](std::string line) {
        if (cells->delivered) return;  // a completion runs once; a second call sends nothing
        cells->delivered = true;
        if (!cells->returned) {
            cells->answer = std::move(line);
            return;
        }
        if (auto self = weak.lock()) self->send(client, line);
    });
    cells->returned = true;
    return std::move(cells->answer);
}

void VMControlServer::send(const UUID& client, const std::string& line) {
    auto sender = senders.find(client);
    if (sender != senders.end() && sender->second) sender->second(line);
}

std::optional<std::string> VMControlServer::relayToken(const UUID& client, std::optional<uint32_t> user) const {
    auto token = m_tokens.find(client);
    if (token == m_tokens.end() || !user || token->second.user != *user) return std::nullopt;
    return token->second.token;
}

void VMControlServer::clientDisconnected(const UUID& client) {
    initialized.erase(client);
    origins.erase(client);
    m_tokens.erase(client);
    senders.erase(client);
    if (forgetClientScreenState) forgetClientScreenState(client);
    elementRefs.erase(client);
    clientDisplays.erase(client);
    treeNudged.erase(client);
    if (auto calls = m_running.find(client); calls != m_running.end()) {
        auto taken = std::move(calls->second);
        m_running.erase(calls);
        for (auto& [key, call] : taken) call.handle.cancel();
    }
    forgetMaskClient(client);
    clientNames.erase(client);
    if (controller == client) releaseInput();
    forgetClientJobs(client);
}

}  // namespace brisel
