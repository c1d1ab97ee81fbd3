#pragma once
// The process's one TPM 2.0 instance (libtpms). Every call holds one process-wide library lock;
// the permanent state lives in a file, written atomically with mode 0600 (it holds the TPM's seeds).
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

class TPMLibrary {
public:
    class Failure : public std::runtime_error {
    public:
        Failure(std::string function, uint32_t code);
        const std::string& function() const { return m_function; }
        uint32_t code() const { return m_code; }

    private:
        std::string m_function;
        uint32_t m_code;
    };

    // Terminates a running library first. Throws Failure.
    static void start(const std::string& stateFile, const std::optional<std::vector<uint8_t>>& volatileState);
    // The response, or the fixed TPM_RC_FAILURE response when the library fails.
    static std::vector<uint8_t> process(std::span<const uint8_t> command);
    static std::vector<uint8_t> volatileState();  // throws Failure
    static void stop();
    static bool running();
};

}  // namespace korvane
