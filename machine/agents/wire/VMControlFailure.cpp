#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {

VMControlFailure::VMControlFailure(std::string message) : std::runtime_error(message), m_message(std::move(message)) {}
VMControlFailure::~VMControlFailure() = default;

}  // namespace brisel
