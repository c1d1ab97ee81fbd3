#pragma once
// The text to show for a failed start of the host's networking service: when the service doesn't
// answer, what the user can do about it; otherwise the error's own description.
#include <exception>
#include <string>

namespace brisel {

std::string internetSharingError(const std::exception& error);

}  // namespace brisel
