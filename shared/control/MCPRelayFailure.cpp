#include "shared/control/MCPRelayFailure.h"

namespace brisel {

MCPRelayFailure::MCPRelayFailure(std::string message) : std::runtime_error(message), m_message(std::move(message)) {}

MCPRelayFailure::~MCPRelayFailure() = default;

}  // namespace brisel
