// The agent mask: who holds it and for how long, the user's take-over or work beside the agent, and
// the one state the machine window shows.
#include "machine/agents/VMControlServer.h"

#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <algorithm>
#include <ctime>

namespace brisel {

using nlohmann::json;

namespace {

const char* const agentControlOff =
    "Agent control is off for this VM. Allow it in Brisel, in this VM's Settings \u203a AI Agents.";
const char* const otherMask =
    "Another client's mask is up over the VM: it keeps the VM's input until it takes the mask down or disconnects.";

// "3:07:42 PM" in local time; written by hand so that no process locale changes it.
std::string timeOfDay(Date date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d %s", hour, local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
    return text;
}

std::string screenUnavailableText(const VMControlBackend& backend) {
    if (backend.screenUnavailable) {
        if (auto text = backend.screenUnavailable()) return *text;
    }
    return "This VM's display/input backend is not ready. The VM must be running with a display.";
}

}  // namespace

std::string VMControlServer::takeoverText(const Takeover& takeover) {
    return "The user took over this VM at " + timeOfDay(takeover.at) +
           ": they interrupted you from Brisel's window. Don't send input; ask them before going on. Once they let "
           "you continue in Brisel, input works again (brisel_status's mask says so).";
}

std::string VMControlServer::besideText(const Beside& beside) {
    return "The user has been using the VM beside you since " + timeOfDay(beside.at) +
           ", without stopping you: your input and your running actions go on, and their clicks and keys reach the VM "
           "too. No mask goes up (brisel_act's mask, brisel_mask) until they're done with the VM: they leave its "
           "window, or hand it back in Brisel (brisel_status's mask says so).";
}

std::optional<std::string> VMControlServer::agentName(const json* clientInfo) {
    if (!clientInfo || !clientInfo->is_object()) return std::nullopt;
    auto fits = [](const json& value) {
        if (!value.is_string()) return false;
        size_t count = characterCount(value.get_ref<const std::string&>());
        return count >= 1 && count <= 40;
    };
    auto title = clientInfo->find("title");
    if (title != clientInfo->end() && fits(*title)) return title->get<std::string>();
    auto name = clientInfo->find("name");
    if (name == clientInfo->end() || !fits(*name)) return std::nullopt;
    std::string lower = name->get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::pair<const char*, const char*> known[] = {
        {"claude-code", "Claude Code"}, {"claude-ai", "Claude"},   {"codex", "Codex"},     {"grok", "Grok Build"},
        {"antigravity", "Antigravity"}, {"cursor", "Cursor"},      {"brisel-cli", "brisel"}};
    for (const auto& [key, display] : known) {
        if (lower.find(key) != std::string::npos) return std::string(display);
    }
    return name->get<std::string>();
}

void VMControlServer::maskState() {
    AgentMaskState state;
    if (takeover) {
        state = AgentMaskState::takenOver(takeover->agent);
    } else if (beside) {
        state = AgentMaskState::lifted(beside->agent, mask ? mask->message : std::nullopt);
    } else if (mask) {
        auto name = clientNames.find(mask->owner);
        state = AgentMaskState::on(name != clientNames.end() ? std::optional(name->second) : std::nullopt, mask->message);
    }
    if (m_backend.maskChanged) m_backend.maskChanged(state);
}

std::optional<std::string> VMControlServer::inputBlockedReason(const UUID& client) const {
    if (takeover) return takeoverText(*takeover);
    if (mask && mask->owner != client) return std::string(otherMask);
    return std::nullopt;
}

void VMControlServer::maskForCall(const UUID& client, const std::optional<std::string>& message) {
    if (beside) return;
    if (!mask) {
        mask = Mask{client, std::chrono::system_clock::now(), message, 10, std::nullopt, dispatch::continuousNow(), true};
        noteMaskActivity(client);
        maskState();
        return;
    }
    if (mask->owner == client && mask->forCall && message && mask->message != message) {
        mask->message = message;
        maskState();
    }
}

void VMControlServer::noteMaskActivity(const UUID& client) {
    if (!mask || mask->owner != client) return;
    mask->lastCall = dispatch::continuousNow();
    restartMaskIdleTimer(mask->forCall ? 10 : mask->idleSeconds);
}

void VMControlServer::restartMaskIdleTimer(int seconds) {
    if (!mask) return;
    if (mask->idle) mask->idle->cancel();
    mask->idle = afterOnMain(std::chrono::seconds(seconds), [](VMControlServer& self) { self.maskIdleTimerFired(); });
}

void VMControlServer::maskIdleTimerFired() {
    if (!mask) return;
    if (userIsDeciding) {
        restartMaskIdleTimer(5);
        return;
    }
    auto idleFor = dispatch::continuousNow() - mask->lastCall;
    auto limit = mask->forCall ? std::chrono::seconds(70) : std::chrono::seconds(mask->idleSeconds + 60);
    if (hasRunningCalls(mask->owner) && idleFor < limit) {
        restartMaskIdleTimer(5);
        return;
    }
    UUID owner = mask->owner;
    takeMaskDown();
    if (controller == owner) releaseInput();
}

json VMControlServer::maskTool(const json& arguments, const UUID& client) {
    rejectUnexpectedArguments(arguments, {"on", "message", "idleSeconds"});
    if (!arguments.contains("on")) throw VMControlFailure("on is required: true puts the mask up, false takes it down.");
    bool on = booleanArgument("on", arguments, false);
    auto message = stringArgument("message", arguments, 80);
    long long idleSeconds = integerArgument("idleSeconds", arguments, 180, 30, 900);
    if (on) {
        if (!m_backend.enabled()) throw VMControlFailure(agentControlOff);
        if (!m_backend.available()) throw VMControlFailure(screenUnavailableText(m_backend));
        if (auto reason = inputBlockedReason(client)) throw VMControlFailure(*reason);
        if (beside) throw VMControlFailure(besideText(*beside));
        if (controller && *controller != client) {
            throw VMControlFailure("Another client owns the VM's input. It must release input or disconnect first.");
        }
        std::optional<Mask> before = mask;
        Mask record = mask ? *mask
                           : Mask{client, std::chrono::system_clock::now(), std::nullopt, 180, std::nullopt,
                                  dispatch::continuousNow(), false};
        if (message) record.message = message;
        record.idleSeconds = static_cast<int>(idleSeconds);
        record.forCall = false;
        mask = record;
        try {
            takeInput(client);
        } catch (const VMControlFailure&) {
            mask = before;
            throw;
        }
        noteMaskActivity(client);
        maskState();
        json status = maskStatus(client);
        status["note"] =
            "The mask is up: the user's clicks and keys don't reach the VM, and any of them asks whether they'll use "
            "the VM, stopping you or not. Take it down (on: false) as soon as you're done.";
        return toolStructuredResult(status);
    }
    if (mask && mask->owner != client) throw VMControlFailure("Another client's mask is up: only it can take it down.");
    takeMaskDown();
    return toolStructuredResult(maskStatus(client));
}

void VMControlServer::takeMaskDown() {
    if (!mask) return;
    if (mask->idle) mask->idle->cancel();
    mask.reset();
    scheduleRelease();
    maskState();
}

json VMControlServer::maskStatus(const UUID& client) const {
    if (takeover) return {{"state", "takenOver"}, {"takenOverAt", formatISO8601(takeover->at)}};
    json status = {{"state", "off"}};
    if (mask) {
        status = {{"state", "on"},
                  {"since", formatISO8601(mask->since)},
                  {"yours", mask->owner == client},
                  {"idleSeconds", mask->idleSeconds},
                  {"forCall", mask->forCall}};
        if (mask->message) status["message"] = *mask->message;
    }
    if (beside) {
        status["state"] = "lifted";
        status["liftedAt"] = formatISO8601(beside->at);
    }
    return status;
}

void VMControlServer::forgetMaskClient(const UUID& client) {
    if (beside && beside->client == client) {
        beside.reset();
        if (!(mask && mask->owner == client)) maskState();
    }
    if (mask && mask->owner == client) takeMaskDown();
}

std::optional<UUID> VMControlServer::agentConcerned() const {
    if (mask) return mask->owner;
    if (driving) return driving->client;
    return controller;
}

void VMControlServer::userDeciding(bool deciding) {
    userIsDeciding = deciding;
    if (!deciding && mask) noteMaskActivity(mask->owner);
}

void VMControlServer::userTookOver(bool stop) {
    if (stop) {
        takeOver();
        return;
    }
    if (beside) return;
    auto agent = agentConcerned();
    std::optional<std::string> name;
    if (agent) {
        if (auto found = clientNames.find(*agent); found != clientNames.end()) name = found->second;
    }
    beside = Beside{std::chrono::system_clock::now(), name, agent, false};
    maskState();
}

void VMControlServer::takeOver() {
    std::optional<std::string> name;
    if (auto agent = agentConcerned()) {
        if (auto found = clientNames.find(*agent); found != clientNames.end()) name = found->second;
    }
    if (!name && beside) name = beside->agent;
    takeover = Takeover{std::chrono::system_clock::now(), name};
    beside.reset();
    if (mask) {
        if (mask->idle) mask->idle->cancel();
        mask.reset();
    }
    if (driving) {
        driving->takenOver = true;
        if (auto calls = m_running.find(driving->client); calls != m_running.end()) {
            if (auto call = calls->second.find(driving->key); call != calls->second.end()) call->second.handle.cancel();
        }
    }
    releaseInput();
    maskState();
}

void VMControlServer::handBack() {
    if (!beside) return;
    beside.reset();
    maskState();
}

void VMControlServer::letContinue() {
    if (!takeover) return;
    takeover.reset();
    maskState();
}

std::optional<std::string> VMControlServer::besideNotice(const UUID& client) {
    if (!beside || beside->client != client || beside->told) return std::nullopt;
    beside->told = true;
    return "Notice: " + besideText(*beside);
}

}  // namespace brisel
