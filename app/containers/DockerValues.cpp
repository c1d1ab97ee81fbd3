#include "app/containers/DockerValues.h"

#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel {

namespace {

// The Unicode scalar at `at` and its length in bytes; a byte that starts no valid sequence stands
// for itself (it is kept as it is).
std::pair<uint32_t, size_t> scalarAt(std::string_view text, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[at];
    if (c < 0x80) return {c, 1};
    size_t length = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    uint32_t scalar = c & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        if ((p[at + i] & 0xC0) != 0x80) return {0xFFFD, 1};
        scalar = (scalar << 6) | (p[at + i] & 0x3F);
    }
    return {scalar, length};
}

bool isControl(uint32_t scalar) {
    return (scalar < 0x20 && scalar != '\t' && scalar != '\n' && scalar != '\r') || (scalar >= 0x7F && scalar <= 0x9F);
}

}  // namespace

std::string shortEngineID(std::string_view id) {
    if (id.starts_with("sha256:")) id.remove_prefix(7);
    return std::string(id.substr(0, 12));
}

std::string containerDisplayName(const std::optional<std::vector<std::string>>& names, const std::optional<std::string>& id) {
    if (names) {
        for (const std::string& name : *names) {
            if (name.empty()) continue;
            return name.front() == '/' ? name.substr(1) : name;
        }
    }
    return shortEngineID(id.value_or(""));
}

std::optional<std::string> composeProject(const DockerContainerSummary& summary) {
    if (!summary.labels) return std::nullopt;
    auto found = summary.labels->find("com.docker.compose.project");
    if (found == summary.labels->end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::vector<std::string> networkNames(const DockerContainerSummary& summary) {
    std::vector<std::string> names;
    if (summary.networkSettings && summary.networkSettings->networks)
        for (const auto& [name, network] : *summary.networkSettings->networks) names.push_back(name);
    return names;  // the map keeps its keys sorted
}

std::vector<std::string> exposedPortKeys(const DockerContainerDetails::Config& config) {
    std::vector<std::string> keys;
    if (config.exposedPorts)
        for (const auto& [key, empty] : *config.exposedPorts) keys.push_back(key);
    return keys;
}

std::vector<std::string> displayTags(const std::optional<std::vector<std::string>>& repoTags) {
    std::vector<std::string> tags;
    if (repoTags)
        for (const std::string& tag : *repoTags)
            if (!tag.empty() && tag != "<none>:<none>") tags.push_back(tag);
    return tags;
}

std::string imageDisplayName(const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& id) {
    std::vector<std::string> shown = displayTags(tags);
    return shown.empty() ? shortEngineID(id.value_or("")) : shown.front();
}

std::string imageTitle(const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& id) {
    std::string title = imageDisplayName(tags, id);
    size_t count = displayTags(tags).size();
    if (count >= 2) title += " +" + std::to_string(count - 1);
    return title;
}

std::string dockerFiltersQuery(const std::map<std::string, std::vector<std::string>>& filters) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, values] : filters) object[key] = values;
    return encodeCompactJSON(object);
}

bool hasTerminalControls(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        auto [scalar, length] = scalarAt(text, at);
        if (isControl(scalar)) return true;
        at += length;
    }
    return false;
}

std::string plainLogText(std::string_view text) {
    if (!hasTerminalControls(text)) return std::string(text);
    enum class State { text, escape, escapeIntermediate, controlSequence, controlString, controlStringEscape };
    State state = State::text;
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        auto [c, length] = scalarAt(text, at);
        switch (state) {
            case State::text:
                if (c == 0x1B) {
                    state = State::escape;
                } else if (c == 0x9B) {
                    state = State::controlSequence;
                } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
                    state = State::controlString;
                } else if (!isControl(c)) {
                    out.append(text.substr(at, length));
                }
                break;
            case State::escape:
                if (c == '[') {
                    state = State::controlSequence;
                } else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
                    state = State::controlString;
                } else if (c == 0x1B) {
                    state = State::escape;
                } else if (c >= 0x20 && c <= 0x2F) {
                    state = State::escapeIntermediate;
                } else {
                    state = State::text;
                }
                break;
            case State::escapeIntermediate:
                if (!(c >= 0x20 && c <= 0x2F)) state = State::text;
                break;
            case State::controlSequence:
                if (c >= 0x40 && c <= 0x7E)
                    state = State::text;
                else if (c == 0x1B)
                    state = State::escape;
                break;
            case State::controlString:
                if (c == 0x07 || c == 0x9C)
                    state = State::text;
                else if (c == 0x1B)
                    state = State::controlStringEscape;
                break;
            case State::controlStringEscape:
                state = c == '\\' ? State::text : State::controlString;
                break;
        }
        at += length;
    }
    return out;
}

bool isEngineHexID(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace brisel
