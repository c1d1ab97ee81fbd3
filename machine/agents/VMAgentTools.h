#pragma once
// A provider of extra tools, offered to agents inside the guest only (time travel).
#include "shared/model/AgentRecords.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

class VMAgentTools {
public:
    using Completion = std::function<void(nlohmann::json result)>;
    virtual ~VMAgentTools();
    // Appended to the server's instructions after two newlines when not empty.
    virtual std::string instructions() = 0;
    // Tool definitions as the catalogue writes them; empty when the machine has none now.
    virtual nlohmann::json tools() = 0;
    // The completion runs once on the main thread, possibly before call returns.
    virtual void call(const std::string& name, const nlohmann::json& arguments, std::optional<AgentCall> identity,
                      std::optional<uint32_t> guestUser, Completion done) = 0;
    virtual void resend(const std::string& token, const std::string& idText, Completion done) = 0;
    virtual std::optional<std::string> notice(const std::string& token) = 0;
};

}  // namespace brisel
