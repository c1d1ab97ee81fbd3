#pragma once
// The error values the machine link's callers throw and show. The machine process's BriselError is
// the model's one error type; its link cases are made in LinkErrors.cpp.
#include "shared/model/DecodingError.h"

#include <stdexcept>
#include <string>

namespace brisel {

// A failure of the control folder, the control sockets and the tool-server relays: one sentence,
// which is also its description.
class MCPRelayFailure : public std::runtime_error {
public:
    explicit MCPRelayFailure(std::string message);
    ~MCPRelayFailure() override;
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace brisel
