#include "foundation/JSONFile.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"

#include <nlohmann/json.hpp>

namespace brisel {

// nlohmann::json keeps objects in a std::map, so keys come out sorted; it never escapes "/".
std::string encodePrettyJSON(const nlohmann::json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

std::string encodeCompactJSON(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseJSON(std::string_view text, std::string_view source) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        // Syntax errors and numbers too large for a double both land here. The library's message
        // starts with its own "[json.exception.parse_error.101] " tag.
        std::string detail = error.what();
        if (auto tag = detail.find("] "); tag != std::string::npos) detail = detail.substr(tag + 2);
        throw FoundationError(curlyQuoted(source) + " is not valid JSON (" + detail + ").");
    }
}

nlohmann::json readJSONFile(const std::filesystem::path& path, size_t limit) {
    return parseJSON(readFileContents(path, limit), path.string());
}

void writeJSONFile(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode) {
    writeFileAtomically(path, encodePrettyJSON(value), mode);
}

}
