#pragma once
// A failure of the control folder, the control sockets and the tool-server relays: one sentence,
// which is also its description.
#include <stdexcept>
#include <string>

namespace brisel {

class MCPRelayFailure : public std::runtime_error {
public:
    explicit MCPRelayFailure(std::string message);
    ~MCPRelayFailure() override;
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace brisel
