#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisel {

// The failure of a shared helper: a full sentence for the person who reads it, plus the errno when
// an operating-system call failed (0 otherwise).
class FoundationError : public std::runtime_error {
public:
    explicit FoundationError(const std::string& sentence, int code = 0);
    ~FoundationError() override;

    // "Could not <operation> “<path>”: <strerror>."
    static FoundationError system(std::string_view operation, const std::filesystem::path& path, int code);
    // "Could not <operation>: <strerror>."
    static FoundationError system(std::string_view operation, int code);

    int code() const { return m_code; }

private:
    int m_code;
};

// “name” in curly quotes, as user-facing texts show names.
std::string curlyQuoted(std::string_view name);

}
