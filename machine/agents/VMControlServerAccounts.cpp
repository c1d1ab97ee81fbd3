// The Mac side's account methods: checking, typing and signing in with guest passwords. Passwords go
// only to the backend or the act engine, never into an answer or a log.
#include "machine/agents/VMControlServer.h"

#include "machine/agents/VMScreenTools.h"
#include "machine/agents/wire/JSONRPC.h"

#include <unicode/utf8.h>

namespace brisel {

using nlohmann::json;

namespace {

// Consecutive wrong passwords allowed within the window before checks pause.
constexpr size_t wrongPasswordsAllowed = 5;
constexpr auto wrongPasswordWindow = std::chrono::seconds(60);

std::string errorAnswer(const json& id, int code, const std::string& message) {
    return jsonRPCResponse(id, nullptr, JSONRPCError{code, message}).value_or(std::string());
}

std::optional<std::string> text(const json& params, const char* key, size_t minimumBytes, size_t maximumBytes) {
    auto member = params.find(key);
    if (member == params.end() || !member->is_string()) return std::nullopt;
    const auto& value = member->get_ref<const std::string&>();
    if (value.size() < minimumBytes || value.size() > maximumBytes) return std::nullopt;
    return value;
}

}  // namespace

bool VMControlServer::isOneLinePassword(std::string_view password) {
    if (password.empty() || password.size() > 1024) return false;
    int32_t at = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(password.data());
    while (at < static_cast<int32_t>(password.size())) {
        UChar32 c;
        U8_NEXT(bytes, at, static_cast<int32_t>(password.size()), c);
        if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
    }
    return true;
}

std::optional<std::string> VMControlServer::accountMethod(const std::string& method, const json& id,
                                                          const json& params, const UUID& client) {
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    if (method == "brisel/check-account") {
        auto user = text(params, "userName", 1, 256);
        auto password = text(params, "password", 1, 1024);
        if (!user || !password) return errorAnswer(id, -32602, "userName and password are required");
        dispatch::Time now = dispatch::now();
        std::erase_if(m_wrongPasswords, [&](dispatch::Time at) { return now - at >= wrongPasswordWindow; });
        if (m_wrongPasswords.size() >= wrongPasswordsAllowed) {
            json result = {{"result", "uncheckable"},
                           {"reason", "Too many wrong passwords were checked: wait a minute, then try again."}};
            return jsonRPCResponse(id, &result);
        }
        return deferredAnswer(client, [&](std::function<void(std::string)> deliver) {
            m_backend.checkAccount(*user, *password, [weak, id, deliver](AccountCheckResult outcome) {
                json result = {{"result", std::string(outcome.word())}};
                if (outcome.kind == AccountCheckResult::Kind::uncheckable) result["reason"] = outcome.reason;
                if (outcome.kind == AccountCheckResult::Kind::differs) {
                    if (auto self = weak.lock()) self->m_wrongPasswords.push_back(dispatch::now());
                } else if (outcome.kind == AccountCheckResult::Kind::matches) {
                    if (auto self = weak.lock()) self->m_wrongPasswords.clear();
                }
                if (auto line = jsonRPCResponse(id, &result)) deliver(*line);
            });
        });
    }
    if (method == "brisel/auto-sign-in") {
        auto on = params.find("on");
        bool turnOn = on != params.end() && on->is_boolean() && on->get<bool>();
        auto user = text(params, "userName", 1, 256);
        auto password = text(params, "password", 1, 1024);
        if (!user || (turnOn && !password)) {
            return errorAnswer(id, -32602, "userName, and password to turn it on, are required");
        }
        return deferredAnswer(client, [&](std::function<void(std::string)> deliver) {
            m_backend.setAutoSignIn(*user, turnOn ? password : std::nullopt, turnOn, [id, deliver](AutoSignInResult outcome) {
                json result = {{"result", std::string(outcome.word())}};
                if (outcome.kind == AutoSignInResult::Kind::failed) result["reason"] = outcome.reason;
                if (auto line = jsonRPCResponse(id, &result)) deliver(*line);
            });
        });
    }
    if (method == "brisel/touch-id") {
        auto request = params.find("request");
        std::optional<UUID> requestID;
        if (request != params.end() && request->is_string()) requestID = UUID::parse(request->get<std::string>());
        auto password = params.find("password");
        auto failure = params.find("failure");
        bool passwordText = password != params.end() && password->is_string();
        bool failureText = failure != params.end() && failure->is_string();
        if (!requestID || (passwordText && !isOneLinePassword(password->get_ref<const std::string&>())) ||
            (!passwordText && !failureText)) {
            return errorAnswer(id, -32602, "request, and password or failure, are required");
        }
        std::optional<std::string> secret = passwordText ? std::optional(password->get<std::string>()) : std::nullopt;
        std::optional<std::string> why;
        if (failureText) why = firstCharacters(failure->get_ref<const std::string&>(), 500);
        return deferredAnswer(client, [&](std::function<void(std::string)> deliver) {
            m_backend.answerTouchID(*requestID, secret, why, [id, deliver](TouchIDSignInResult outcome) {
                json result = {{"result", std::string(rawValue(outcome))}};
                if (auto line = jsonRPCResponse(id, &result)) deliver(*line);
            });
        });
    }
    if (!screenTools) return errorAnswer(id, -32601, "Method not found");
    if (method == "brisel/sign-in") {
        std::optional<std::string> password;
        if (auto member = params.find("password"); member != params.end()) {
            if (!member->is_string() || !isOneLinePassword(member->get_ref<const std::string&>())) {
                return errorAnswer(id, -32602, "password must be 1 to 1,024 bytes, on one line");
            }
            password = member->get<std::string>();
        }
        std::vector<std::string> names;
        if (auto member = params.find("names"); member != params.end() && member->is_array()) {
            for (const auto& name : *member) {
                if (names.size() == 4) break;
                if (name.is_string() && !name.get_ref<const std::string&>().empty() &&
                    name.get_ref<const std::string&>().size() <= 256) {
                    names.push_back(name.get<std::string>());
                }
            }
        }
        return startAccountTask(id, client, screenTools->signInToGuest(std::move(password), std::move(names), client));
    }
    if (method == "brisel/type-password") {
        auto member = params.find("password");
        if (member == params.end() || !member->is_string() || !isOneLinePassword(member->get_ref<const std::string&>())) {
            return errorAnswer(id, -32602, "password is required");
        }
        auto submit = params.find("submit");
        bool submitting = !(submit != params.end() && submit->is_boolean()) || submit->get<bool>();
        auto user = text(params, "userName", 1, 256);
        return startAccountTask(id, client,
                                screenTools->typePasswordIntoGuest(member->get<std::string>(), user, submitting, client));
    }
    return errorAnswer(id, -32601, "Method not found");
}

}  // namespace brisel
