#pragma once
// The engine's error: a failed hypervisor call, a failed system call, or a guest-facing message.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvane {

class EngineError : public std::runtime_error {
public:
    enum class Kind { hypervisor, system, guest };

    // "<name> failed: 0x<code in lower-case hexadecimal>"
    static EngineError hypervisor(const std::string& call, uint32_t code) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", code);
        return EngineError(Kind::hypervisor, call + " failed: 0x" + hex, call, code);
    }
    // "<operation> failed: <the system's text for the number>"
    static EngineError system(const std::string& operation, int error) {
        char buffer[256];
        const char* text = strerror_r(error, buffer, sizeof buffer);
        return EngineError(Kind::system, operation + " failed: " + text, operation, uint32_t(error));
    }
    static EngineError guest(const std::string& message) { return EngineError(Kind::guest, message, {}, 0); }

    Kind kind() const { return m_kind; }
    // The call or operation that failed (empty for guest errors).
    const std::string& operation() const { return m_operation; }
    // The hypervisor's return code or the error number.
    uint32_t code() const { return m_code; }

private:
    EngineError(Kind kind, const std::string& text, std::string operation, uint32_t code)
        : std::runtime_error(text), m_kind(kind), m_operation(std::move(operation)), m_code(code) {}
    Kind m_kind;
    std::string m_operation;
    uint32_t m_code;
};

}  // namespace korvane
