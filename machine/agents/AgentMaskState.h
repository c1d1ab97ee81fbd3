#pragma once
#include <optional>
#include <string>

namespace brisel {

// What the machine window's agent mask shows: on (an agent drives and the user's input is held
// back), lifted (the agent goes on while the user works beside it), takenOver (the user stopped the
// agent) or off.
struct AgentMaskState {
    enum class Kind { off, on, lifted, takenOver };
    Kind kind = Kind::off;
    std::optional<std::string> agentName;
    std::optional<std::string> message;  // on and lifted only

    static AgentMaskState off() { return {}; }
    static AgentMaskState on(std::optional<std::string> name, std::optional<std::string> message) {
        return {Kind::on, std::move(name), std::move(message)};
    }
    static AgentMaskState lifted(std::optional<std::string> name, std::optional<std::string> message) {
        return {Kind::lifted, std::move(name), std::move(message)};
    }
    static AgentMaskState takenOver(std::optional<std::string> name) { return {Kind::takenOver, std::move(name), {}}; }
    bool operator==(const AgentMaskState&) const = default;
};

}  // namespace brisel
