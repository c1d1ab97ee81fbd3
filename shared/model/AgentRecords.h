#pragma once
// The records of the agent tools and of the screen view that config.json and snapshots carry. Their
// own modules give most of their fields meaning; the model keeps those fields as they were read
// (compact JSON per key) so that nothing is lost through a read and a write.
#include <map>
#include <optional>
#include <string>

namespace brisel {

// How an Agent OS machine is made (`agentOS`). A revert keeps the current `internet` and
// `startCommand` and takes the rest from the snapshot.
struct AgentOSSetup {
    bool internet = true;
    std::optional<std::string> startCommand;
    // image, linuxVersion, growsDisk, imageID, architecture, env, user, workingDir and any other key.
    std::map<std::string, std::string> otherFields;
    friend bool operator==(const AgentOSSetup&, const AgentOSSetup&) = default;
};

struct AgentCall {
    std::string token;
    std::string id;
    friend bool operator==(const AgentCall&, const AgentCall&) = default;
};

}  // namespace brisel
