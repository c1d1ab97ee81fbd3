// Tool routing: the checks every catalogue tool passes, brisel_status, brisel_release_input, the
// display choice and the notices put in front of answers.
#include "machine/agents/VMControlServer.h"

#include "machine/agents/VMAgentTools.h"
#include "machine/agents/VMControlKeys.h"
#include "machine/agents/VMScreenTools.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

#include <algorithm>

namespace brisel {

using nlohmann::json;

namespace {

const char* const agentControlOff =
    "Agent control is off for this VM. Allow it in Brisel, in this VM's Settings \u203a AI Agents.";
const char* const screenNotReady = "This VM's display/input backend is not ready. The VM must be running with a display.";
const char* const keyNamesText =
    "ctrl, shift, alt (option), super (win, cmd), Return, Tab, Escape, BackSpace, Delete, Insert, Home, End, Page_Up, "
    "Page_Down, Up, Down, Left, Right, space, F1-F20, CapsLock, a letter, digit or punctuation (\"?\", \"minus\", "
    "\"plus\"), or a KeyboardEvent.code (KeyA, Numpad1, ContextMenu); + joins a chord's keys (\"ctrl+s\"), spaces "
    "separate chords (\"ctrl+a Delete\").";

}  // namespace

std::string finishSentence(const std::string& text) {
    if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) return text;
    return text + ".";
}

const std::vector<std::string>& actActionNames() {
    static const std::vector<std::string> names = {
        "left_click", "right_click", "middle_click", "double_click", "triple_click", "mouse_move", "left_click_drag",
        "left_mouse_down", "left_mouse_up", "scroll", "type", "key", "hold_key", "key_down", "key_up", "wait",
        "expect", "screenshot", "zoom", "cursor_position"};
    return names;
}

std::string screenUnavailableText(const VMControlBackend& backend) {
    if (backend.screenUnavailable) {
        if (auto text = backend.screenUnavailable()) return *text;
    }
    return screenNotReady;
}

std::optional<json> VMControlServer::routeTool(const std::string& name, json arguments, const json& id,
                                               const UUID& client, const CallerStanding& caller) {
    if (!caller.isAllowed() && name != "brisel_status") throw VMControlFailure(*caller.refusal);
    noteMaskActivity(client);
    if (name == "brisel_status") {
        int display = 0;
        if (!arguments.empty() && arguments.contains("display")) {
            display = chooseDisplay(arguments, client);
        } else if (auto chosen = clientDisplays.find(client); chosen != clientDisplays.end()) {
            display = chosen->second;
        }
        rejectUnexpectedArguments(arguments, {});
        return status(client, caller, display);
    }
    if (name == "brisel_exec_result") return execResultTool(arguments, id, client);
    if (name == "brisel_exec" || name == "brisel_exec_admin") {
        if (!m_backend.enabled()) throw VMControlFailure(agentControlOff);
        return execTool(name == "brisel_exec_admin", arguments, id, client, caller.user);
    }
    if (name == "brisel_release_input") {
        rejectUnexpectedArguments(arguments, {});
        if (controller && *controller != client) throw VMControlFailure("Another client owns the VM's input.");
        if (mask && mask->owner == client) takeMaskDown();
        releaseInput();
        return toolTextResult("Input released.");
    }
    if (name == "brisel_mask") return maskTool(arguments, client);
    if (!m_backend.enabled()) throw VMControlFailure(agentControlOff);
    bool screenTool = screenToolNames().count(name) > 0;
    if (screenTool && m_backend.needsScreen) m_backend.needsScreen();
    if (!m_backend.available()) throw VMControlFailure(screenUnavailableText(m_backend));
    int display = screenTool ? chooseDisplay(arguments, client) : 0;
    return runScreenTool(name, arguments, id, client, display);
}

std::optional<json> VMControlServer::runScreenTool(const std::string& name, const json& arguments, const json& id,
                                                   const UUID& client, int display) {
    if (name == "brisel_tree") return runTreeTool(arguments, id, client, display);
    if (screenTools) {
        if (name == "brisel_act") return screenTools->actTool(arguments, id, client, display);
        if (name == "brisel_observe") return screenTools->observeTool(arguments, id, client, display);
        if (name == "brisel_screenshot") return screenTools->screenshotTool(arguments, id, client, display);
        if (name == "brisel_mouse_move" || name == "brisel_mouse_button" || name == "brisel_scroll" ||
            name == "brisel_key") {
            return screenTools->singleEventTool(name, arguments, id, client, display);
        }
    }
    throw VMControlFailure("Unknown tool");
}

int VMControlServer::chooseDisplay(json& arguments, const UUID& client) {
    std::vector<int> displays = m_backend.displays ? m_backend.displays() : std::vector<int>{0};
    auto has = [&](int index) { return std::find(displays.begin(), displays.end(), index) != displays.end(); };
    auto remembered = clientDisplays.find(client);
    int previous = remembered != clientDisplays.end() ? remembered->second : 0;
    if (arguments.contains("display")) {
        long long number = integerArgument("display", arguments, 1, 1, 16);
        arguments.erase("display");
        int index = static_cast<int>(number - 1);
        if (!has(index)) {
            throw VMControlFailure("This VM has no display " + std::to_string(number) +
                                   " now: brisel_status lists its displays.");
        }
        if (index != previous) {
            if (forgetClientScreenState) forgetClientScreenState(client);
            elementRefs.erase(client);
        }
        clientDisplays[client] = index;
        return index;
    }
    if (has(previous)) return previous;
    throw VMControlFailure("Display " + std::to_string(previous + 1) +
                           ", which this connection last used, is gone: name another with display (1 is the VM's "
                           "window's).");
}

json VMControlServer::status(const UUID& client, const CallerStanding& caller, int display) {
    json details = m_backend.details ? m_backend.details() : json::object();
    if (!details.is_object()) details = json::object();
    json& s = details;
    s["authorized"] = caller.isAllowed();
    if (!caller.isAllowed()) s["reason"] = *caller.refusal;
    bool enabled = m_backend.enabled();
    s["enabled"] = enabled;
    s["available"] = enabled && m_backend.available();
    s["horizontalScroll"] = m_backend.horizontalScroll;
    bool execution = enabled && m_backend.executionAvailable && m_backend.executionAvailable();
    bool adminExecution = enabled && m_backend.adminExecutionAvailable && m_backend.adminExecutionAvailable();
    s["executionAvailable"] = execution;
    s["adminExecutionAvailable"] = adminExecution;
    if (enabled && !execution && m_backend.executionUnavailable) {
        if (auto note = m_backend.executionUnavailable()) s["executionNote"] = *note;
    }
    if (enabled && !adminExecution && m_backend.adminExecutionUnavailable) {
        if (auto note = m_backend.adminExecutionUnavailable()) s["adminExecutionNote"] = *note;
    }
    s["execStreaming"] = enabled && m_backend.executionStreams && m_backend.executionStreams(false);
    s["adminExecStreaming"] = enabled && m_backend.executionStreams && m_backend.executionStreams(true);
    s["controller"] = !controller ? "free" : (*controller == client ? "this_client" : "another_client");
    s["mask"] = maskStatus(client);
    s["capture"] = m_backend.captureSource ? m_backend.captureSource() : std::string();
    if (enabled && m_backend.screenUnavailable) {
        if (auto note = m_backend.screenUnavailable()) s["screenNote"] = *note;
    }
    std::optional<std::string> treeNote;
    const std::string suffix = " See the screen with brisel_screenshot instead (brisel_observe reads its text).";
    if (!enabled) {
        treeNote = agentControlOff;
    } else if (auto reason = screenTreeReason()) {
        treeNote = finishSentence(*reason) + suffix;
    }
    s["screenTree"] = !treeNote.has_value();
    if (treeNote) s["screenTreeNote"] = *treeNote;
    s["actions"] = actActionNames();
    std::string keyNames = keyNamesText;
    if (!m_backend.undeliverableKeys.empty()) {
        std::string names;
        for (const auto& key : m_backend.undeliverableKeys) names += (names.empty() ? "" : ", ") + key;  // sorted set
        keyNames += " This VM never gets " + names + ": Apple's Virtualization framework drops them.";
    }
    s["keyNames"] = keyNames;
    json supported = json::array();
    for (const auto& [code, key] : VMControlKeys::byCode()) {  // sorted by code
        if (!m_backend.undeliverableKeys.count(code)) supported.push_back(code);
    }
    s["supportedKeys"] = std::move(supported);
    std::vector<int> displays = m_backend.displays ? m_backend.displays() : std::vector<int>{0};
    if (displays.size() > 1 || display != 0) s["display"] = display + 1;
    if (screenStatus) {
        if (auto screen = screenStatus(client, display); screen && screen->is_object()) {
            for (auto it = screen->begin(); it != screen->end(); ++it) s[it.key()] = it.value();
        }
    }
    s["typing"] = {{"layout", layout ? json(layout->first) : json("not known yet (US until Brisel reads it)")},
                   {"methods", json::array({"keys"})}};
    if (m_backend.capsLock) {
        if (auto caps = m_backend.capsLock()) s["capsLock"] = *caps;
    }
    return toolStructuredResult(std::move(details));
}

json VMControlServer::addNotices(json result, const UUID& client) {
    std::vector<std::string> notices;
    if (auto notice = besideNotice(client)) notices.push_back(*notice);
    if (agentTools) {
        if (auto token = m_tokens.find(client); token != m_tokens.end()) {
            if (auto notice = agentTools->notice(token->second.token)) notices.push_back(*notice);
        }
    }
    if (notices.empty()) return result;
    json content = json::array();
    for (const auto& notice : notices) content.push_back({{"type", "text"}, {"text", notice}});
    auto old = result.find("content");
    if (old != result.end() && old->is_array() &&
        std::all_of(old->begin(), old->end(), [](const json& item) { return item.is_object(); })) {
        content.insert(content.end(), old->begin(), old->end());
    }
    result["content"] = std::move(content);
    return result;
}

}  // namespace brisel
