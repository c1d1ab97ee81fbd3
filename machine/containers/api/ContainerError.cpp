#include "machine/containers/api/ContainerError.h"

namespace brisel::containers {

ContainerError::ContainerError(int status, const std::string& message) : std::runtime_error(message), m_status(status) {}

ContainerError::~ContainerError() = default;

}  // namespace brisel::containers
