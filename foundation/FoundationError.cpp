#include "foundation/FoundationError.h"

#include <cstring>

namespace brisel {

FoundationError::FoundationError(const std::string& sentence, int code) : std::runtime_error(sentence), m_code(code) {}

FoundationError::~FoundationError() = default;

FoundationError FoundationError::system(std::string_view operation, const std::filesystem::path& path, int code) {
    return FoundationError("Could not " + std::string(operation) + " " + curlyQuoted(path.string()) + ": "
                               + std::strerror(code) + ".",
                           code);
}

FoundationError FoundationError::system(std::string_view operation, int code) {
    return FoundationError("Could not " + std::string(operation) + ": " + std::strerror(code) + ".", code);
}

std::string curlyQuoted(std::string_view name) {
    return "\u201C" + std::string(name) + "\u201D";
}

}
