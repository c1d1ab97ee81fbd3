#include "hypervisor/storage/QCOW2Error.h"

#include <cstring>

namespace korvane {

QCOW2Error::QCOW2Error(Kind kind, const std::string& description, std::string operation, int error,
                       std::string message)
    : std::runtime_error(description), m_kind(kind), m_operation(std::move(operation)), m_error(error),
      m_message(std::move(message)) {}

QCOW2Error QCOW2Error::system(const std::string& operation, int error) {
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return QCOW2Error(Kind::system, operation + ": " + text, operation, error, {});
}

QCOW2Error QCOW2Error::format(const std::string& message) {
    return QCOW2Error(Kind::format, "qcow2: " + message, {}, 0, message);
}

}  // namespace korvane
