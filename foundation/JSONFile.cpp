#include "foundation/JSONFile.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace brisel {

namespace {

using nlohmann::json;

// Builds the value through the library's own tree builder, counting levels on the way in so that a
// document nested too deeply stops at the level that crosses the limit, and keeping the key path so
// that a fault can say where it is.
class BoundedBuilder {
public:
    explicit BoundedBuilder(json& result) : m_builder(result, false) {}

    bool null() { return value() && m_builder.null(); }
    bool boolean(bool flag) { return value() && m_builder.boolean(flag); }
    bool number_integer(json::number_integer_t number) { return value() && m_builder.number_integer(number); }
    bool number_unsigned(json::number_unsigned_t number) { return value() && m_builder.number_unsigned(number); }
    bool number_float(json::number_float_t number, const json::string_t& text) {
        return value() && m_builder.number_float(number, text);
    }
    bool string(json::string_t& text) { return value() && m_builder.string(text); }
    bool binary(json::binary_t& bytes) { return value() && m_builder.binary(bytes); }
    bool key(json::string_t& name) {
        m_levels.back().key = name;
        return m_builder.key(name);
    }
    bool start_object(std::size_t count) { return open(true) && m_builder.start_object(count); }
    bool end_object() {
        m_levels.pop_back();
        return m_builder.end_object();
    }
    bool start_array(std::size_t count) { return open(false) && m_builder.start_array(count); }
    bool end_array() {
        m_levels.pop_back();
        return m_builder.end_array();
    }
    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& error) {
        // 406 is the library's "number overflow": a number no double holds, such as 1e400.
        if (error.id == 406) {
            std::string path = pathText();
            m_failure = "the number " + token + (path.empty() ? "" : " at " + curlyQuoted(path)) + " is too large to read";
        } else {
            std::string detail = error.what();
            // The library's message starts with its own "[json.exception.parse_error.101] " tag.
            if (auto tag = detail.find("] "); tag != std::string::npos) detail = detail.substr(tag + 2);
            m_failure = detail;
            if (std::string path = pathText(); !path.empty()) *m_failure += " (near " + curlyQuoted(path) + ")";
        }
        return false;
    }

    const std::optional<std::string>& failure() const { return m_failure; }

private:
    struct Level {
        bool isObject;
        std::string key;
        size_t count = 0;  // elements begun so far, in an array
    };

    bool value() {
        if (!m_levels.empty() && !m_levels.back().isObject) ++m_levels.back().count;
        return true;
    }
    bool open(bool isObject) {
        value();
        if (m_levels.size() >= maximumJSONDepth) {
            m_failure = "it is nested more deeply than " + std::to_string(maximumJSONDepth) + " levels";
            if (m_levels.size() > 1 || !m_levels.front().key.empty())
                *m_failure += ", under " + curlyQuoted(topKey());
            return false;
        }
        m_levels.push_back({isObject, {}, 0});
        return true;
    }
    // The first step of the path: enough to find the place in a file, short however deep it goes.
    std::string topKey() const {
        const Level& top = m_levels.front();
        return top.isObject ? top.key : "[" + std::to_string(top.count == 0 ? 0 : top.count - 1) + "]";
    }
    // "a.b[2]" for the value being read when the fault came.
    std::string pathText() const {
        std::string path;
        for (size_t i = 0; i < m_levels.size() && i < 8; ++i) {
            const Level& level = m_levels[i];
            if (level.isObject) {
                if (!path.empty()) path += '.';
                path += level.key;
            } else {
                // The failing element has not been counted yet.
                path += "[" + std::to_string(level.count) + "]";
            }
        }
        if (m_levels.size() > 8) path += "…";
        return path;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_builder;
    std::vector<Level> m_levels;
    std::optional<std::string> m_failure;
};

}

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
    json result;
    BoundedBuilder builder(result);
    bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed || builder.failure()) {
        std::string detail = builder.failure().value_or("it could not be read");
        if (detail.ends_with('.')) detail.pop_back();
        throw FoundationError(curlyQuoted(source) + " is not valid JSON: " + detail + ".");
    }
    return result;
}

nlohmann::json readJSONFile(const std::filesystem::path& path, size_t limit) {
    return parseJSON(readFileContents(path, limit), path.string());
}

void writeJSONFile(const std::filesystem::path& path, const nlohmann::json& value, mode_t mode) {
    writeFileAtomically(path, encodePrettyJSON(value), mode);
}

}
