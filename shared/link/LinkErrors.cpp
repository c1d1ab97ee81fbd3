#include "shared/link/LinkErrors.h"

namespace brisel {

BriselError::BriselError(Kind kind, const std::string& text, std::string name, std::string build)
    : std::runtime_error(text), m_kind(kind), m_name(std::move(name)), m_build(std::move(build)) {}

BriselError BriselError::message(const std::string& text) {
    return BriselError(Kind::message, text, {}, {});
}

BriselError BriselError::machineBaseMissing(std::string name, std::string build) {
    return BriselError(Kind::machineBaseMissing,
                       "This VM's folder has no base.json, which says what system it runs, so it can't start.",
                       std::move(name), std::move(build));
}

}  // namespace brisel
