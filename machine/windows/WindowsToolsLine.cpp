#include "machine/windows/WindowsToolsLine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/Base64.h"
#include "machine/windows/LineWords.h"
#include "hypervisor/virtio/AgentTransfer.h"
#include "hypervisor/virtio/UTF8.h"
#include "shared/link/LinkText.h"

namespace brisel::WindowsTools {

namespace {

// The coding agents the host knows; others in a status report are skipped.
constexpr std::array<std::string_view, 15> knownAgents = {"claude", "codex", "grok", "antigravity", "cursor",
                                                          "vscode", "cline", "kilo", "opencode", "devin",
                                                          "kiro", "copilot", "droid", "augment", "hermes"};

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool startsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The base64 field's bytes; none when it is longer than `limit` or doesn't decode.
std::optional<std::string> bytes(std::string_view base64, size_t limit) {
    if (base64.size() > limit) return std::nullopt;
    try {
        auto decoded = base64Decode(base64);
        return std::string(decoded.begin(), decoded.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> object(std::string_view base64, size_t limit) {
    auto text = bytes(base64, limit);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::optional<int64_t> integer(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isKnownAgent(const std::string& name) {
    for (auto known : knownAgents)
        if (known == name) return true;
    return false;
}

std::optional<std::vector<std::string>> texts(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::optional<GuestLine> agentConfiguration(std::string_view rest) {
    auto text = bytes(trimmed(rest), 11000);
    if (!text || text->size() > 8192) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto command = value.find("command");
    if (command == value.end() || !command->is_string()) return std::nullopt;
    std::string commandText = command->get<std::string>();
    if (commandText.empty() || commandText.size() > 4096) return std::nullopt;
    auto args = value.find("args");
    if (args == value.end()) return std::nullopt;
    auto list = texts(*args);
    if (!list || list->size() > 16) return std::nullopt;
    for (const auto& arg : *list)
        if (arg.size() > 4096) return std::nullopt;
    return AgentConfiguration{CodingAgentConfiguration{std::move(commandText), std::move(*list)}};
}

std::optional<GuestLine> agentStatus(std::string_view rest) {
    auto value = object(trimmed(rest), 1024);
    if (!value) return std::nullopt;
    auto agents = value->find("agents");
    if (agents == value->end()) return std::nullopt;
    auto added = texts(*agents);
    if (!added) return std::nullopt;
    std::vector<std::string> outdated;
    if (auto found = value->find("outdated"); found != value->end()) {
        auto list = texts(*found);
        if (!list) return std::nullopt;
        outdated = std::move(*list);
    }
    CodingAgentStatus status;
    for (auto& name : *added)
        if (isKnownAgent(name)) status.added.push_back(name);
    for (auto& name : outdated)
        if (isKnownAgent(name) && std::find(status.added.begin(), status.added.end(), name) != status.added.end())
            status.outdated.push_back(name);
    return AgentStatus{std::move(status)};
}

std::optional<GuestLine> agentRegistration(std::string_view rest) {
    auto fields = lineWords(rest);
    if (fields.size() != 2) return std::nullopt;
    auto request = UUID::parse(fields[0]);
    auto text = bytes(fields[1], 22000);
    if (!request || !text || text->size() > 16384) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto ok = value.find("ok");
    auto message = value.find("message");
    if (ok == value.end() || !ok->is_boolean() || message == value.end() || !message->is_string()) return std::nullopt;
    std::string messageText = korvane::firstCharacters(korvane::repairUTF8(message->get<std::string>()), 8000);
    return AgentRegistration{*request, ok->get<bool>(), std::move(messageText)};
}

// "-" stands for a field the tools left out.
std::optional<std::string_view> given(std::string_view field) {
    if (field == "-") return std::nullopt;
    return field;
}

std::optional<GuestLine> sharedFolders(std::string_view rest) {
    auto fields = lineWords(rest);
    if (fields.size() == 1 && fields[0] == "none") return SharedFolders{};
    if (fields.size() != 5) return std::nullopt;
    SharedFoldersDrive drive;
    auto state = sharedFoldersDriveState(fields[0]);
    if (!state) return std::nullopt;
    drive.state = *state;
    if (auto winFsp = given(fields[1])) {
        if (winFsp->size() > 64) return std::nullopt;
        drive.winFsp = std::string(*winFsp);
    }
    if (auto word = given(fields[2])) {
        auto problem = sharedFoldersDriveProblem(*word);
        if (!problem) return std::nullopt;
        drive.problem = problem;
    }
    if (auto next = given(fields[3])) {
        auto seconds = integer(*next);
        // Whole seconds since 1970, within what a date can hold.
        if (!seconds || *seconds < 0 || *seconds > int64_t(1) << 40) return std::nullopt;
        drive.nextTry = Date(std::chrono::seconds(*seconds));
    }
    if (auto detail = given(fields[4])) {
        // A detail that doesn't read is left out rather than failing the report.
        drive.detail = MachineLink::decodeMessageText(*detail);
    }
    return SharedFolders{std::move(drive)};
}

std::optional<GuestLine> displayRepair(std::string_view rest) {
    auto fields = lineWords(rest);
    if (fields.empty() || fields.size() > 2 || (fields[0] != "ok" && fields[0] != "failed")) return std::nullopt;
    DisplayRepair repair{fields[0] == "ok", {}};
    if (fields.size() == 2) repair.detail = MachineLink::decodeMessageText(fields[1]).value_or("");
    return repair;
}

std::optional<GuestLine> system(std::string_view rest) {
    rest = trimmed(rest);
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view build = rest.substr(0, space);
    std::string_view name = trimmed(rest.substr(space + 1));
    if (build.empty() || build.size() > 32 || name.empty()) return std::nullopt;
    for (char c : build)
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    return System{std::string(build), korvane::firstCharacters(korvane::repairUTF8(name), 200)};
}

std::optional<GuestLine> hostName(std::string_view rest) {
    rest = trimmed(rest);
    if (rest.empty() || rest.size() > 253) return std::nullopt;
    for (unsigned char c : rest)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    return HostName{korvane::repairUTF8(rest)};
}

std::optional<GuestLine> mcpRequest(std::string_view rest) {
    auto fields = lineWords(rest);
    if (fields.size() != 2 || !isClientID(fields[0])) return std::nullopt;
    auto text = bytes(fields[1], (size_t(1) << 20) / 3 * 4 + 4);
    if (!text) return std::nullopt;
    return MCPRequest{std::string(fields[0]), korvane::repairUTF8(*text)};
}

}  // namespace

bool isClientID(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string verb(std::string_view line) {
    std::string_view word = line.substr(0, line.find(' '));
    return korvane::repairUTF8(word.substr(0, 32));
}

std::optional<GuestLine> parseGuestLine(std::string_view line) {
    struct HandedForm {
        std::string_view prefix;
        Delegated kind;
    };
    static constexpr HandedForm handed[] = {
        {"exec-output ", Delegated::executionOutput},     {"exec-result ", Delegated::executionResult},
        {"tree-result ", Delegated::treeResult},          {"apps-on-mac-ports ", Delegated::appsOnMacPorts},
        {"account-check-result ", Delegated::accountCheck}, {"auto-sign-in-result ", Delegated::autoSignIn},
    };
    for (const auto& form : handed)
        if (startsWith(line, form.prefix)) return Handed{form.kind};

    if (line == "idle") return Idle{};
    if (line == "hello") return Hello{};
    if (startsWith(line, "hello ")) {
        auto version = trimmed(line.substr(6));
        if (version.empty()) return Hello{};
        return Hello{korvane::repairUTF8(version)};
    }
    if (line == "features" || startsWith(line, "features ")) {
        Features features;
        for (auto word : lineWords(line.substr(8))) features.words.insert(std::string(word));
        return features;
    }
    if (startsWith(line, "clipboard ")) {
        auto text = bytes(trimmed(line.substr(10)), maximumClipboardText / 3 * 4 + 4);
        if (!text) return std::nullopt;
        return ClipboardText{korvane::repairUTF8(*text)};
    }
    if (startsWith(line, "files ")) {
        auto offer = korvane::AgentTransfer::parseFilesLine(line);
        // The offer names a folder on the host: a plain token only.
        if (!offer || offer->count < 0 || offer->bytes < 0 || !isClientID(offer->offer)) return std::nullopt;
        return FilesOffer{offer->offer, offer->count, offer->bytes};
    }
    if (startsWith(line, "drag-files ")) {
        auto offer = DragOutOffer::parse(line);
        if (!offer) return std::nullopt;
        return DragFiles{std::move(*offer)};
    }
    if (trimmed(line) == "drag-none") return DragNone{};
    if (line == "cursor held") return Cursor{true};
    if (line == "cursor free") return Cursor{false};
    if (trimmed(line) == "tablet-position") return TabletQuestion{};
    if (startsWith(line, "repair-display-result ")) return displayRepair(line.substr(22));
    if (startsWith(line, "gpu-timeout ")) {
        auto timeout = korvane::WindowsGPUTimeout::parse(trimmed(line.substr(12)));
        if (!timeout) return std::nullopt;
        return GPUTimeout{*timeout};
    }
    if (startsWith(line, "system ")) return system(line.substr(7));
    if (startsWith(line, "hostname ")) return hostName(line.substr(9));
    if (startsWith(line, "displays-layout ")) {
        auto decoded = korvane::DisplayLayout::decodeLayout(line);
        if (!decoded) return std::nullopt;
        return DisplayPlaces{std::move(decoded->places)};
    }
    if (startsWith(line, "shared-folders ")) return sharedFolders(line.substr(15));
    if (startsWith(line, "mcp-request ")) return mcpRequest(line.substr(12));
    if (startsWith(line, "mcp-disconnect ")) {
        auto client = trimmed(line.substr(15));
        if (!isClientID(client)) return std::nullopt;
        return MCPDisconnect{std::string(client)};
    }
    if (startsWith(line, "agent-config ")) return agentConfiguration(line.substr(13));
    if (startsWith(line, "agent-status ")) return agentStatus(line.substr(13));
    if (startsWith(line, "agent-register-result ")) return agentRegistration(line.substr(22));
    return std::nullopt;
}

std::string clipboardLine(std::string_view text) { return "clipboard " + base64Encode(text); }

std::string mcpResponseLine(std::string_view client, std::string_view reply) {
    return "mcp-response " + std::string(client) + " " + base64Encode(reply);
}

std::string tabletLine(std::optional<std::pair<double, double>> position) {
    if (!position || !std::isfinite(position->first) || !std::isfinite(position->second)) return "tablet-position none";
    char text[64];
    std::snprintf(text, sizeof text, "tablet-position %.4f %.4f", std::clamp(position->first, 0.0, 1.0),
                  std::clamp(position->second, 0.0, 1.0));
    return text;
}

void fuzzGuestLine(std::string_view input) {
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        (void)parseGuestLine(input.substr(start, end - start));
        (void)verb(input.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace brisel::WindowsTools
