#include "shared/model/Keyed.h"

#include "foundation/JSONFile.h"

namespace brisel {

using nlohmann::json;

DecodingError::DecodingError(Kind kind, std::string path, const std::string& sentence)
    : std::runtime_error(sentence), m_kind(kind), m_path(std::move(path)) {}
DecodingError::~DecodingError() = default;

BriselError::BriselError(const std::string& clause) : std::runtime_error("Brisel can't go on: " + clause + ".") {}
BriselError::~BriselError() = default;

namespace {

const char* typeName(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    case json::value_t::number_float: return "a fractional number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "a whole number";
    default: return "an unknown value";
    }
}

}  // namespace

Keyed::Keyed(const json& value, std::string path) : m_value(value), m_path(std::move(path)) {
    if (!value.is_object()) {
        std::string where = m_path.empty() ? "the top level" : "“" + m_path + "”";
        throw DecodingError(DecodingError::Kind::typeMismatch, m_path,
                            "Expected an object at " + where + " but found " + typeName(value) + ".");
    }
}

std::string Keyed::pathOf(std::string_view key) const {
    return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
}

std::string Keyed::elementPath(std::string_view key, size_t index) const {
    return pathOf(key) + "[" + std::to_string(index) + "]";
}

void Keyed::fail(DecodingError::Kind kind, std::string_view key, const std::string& sentence) const {
    throw DecodingError(kind, pathOf(key), sentence);
}

void Keyed::mismatch(std::string_view key, std::string_view expected) const {
    const json* value = find(key);
    fail(DecodingError::Kind::typeMismatch, key,
         "“" + pathOf(key) + "” should be " + std::string(expected) + " but is " + (value ? typeName(*value) : "null") +
             ".");
}

const json* Keyed::find(std::string_view key) const {
    auto it = m_value.find(key);
    if (it == m_value.end() || it->is_null()) return nullptr;
    return &*it;
}

bool Keyed::has(std::string_view key) const { return find(key) != nullptr; }

const json& Keyed::require(std::string_view key) const {
    const json* value = find(key);
    if (!value) fail(DecodingError::Kind::missingKey, key, "“" + pathOf(key) + "” is missing.");
    return *value;
}

std::string Keyed::string(std::string_view key) const {
    const json& value = require(key);
    if (!value.is_string()) mismatch(key, "a string");
    return value.get<std::string>();
}

std::optional<std::string> Keyed::optionalString(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return string(key);
}

bool Keyed::boolean(std::string_view key) const {
    const json& value = require(key);
    if (!value.is_boolean()) mismatch(key, "true or false");
    return value.get<bool>();
}

std::optional<bool> Keyed::optionalBoolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

UUID Keyed::uuid(std::string_view key) const {
    std::string text = string(key);
    auto value = UUID::parse(text);
    if (!value || text.size() != 36)
        fail(DecodingError::Kind::corruptedData, key, "“" + pathOf(key) + "” is not a UUID: " + text);
    return *value;
}

std::optional<UUID> Keyed::optionalUUID(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return uuid(key);
}

Date Keyed::date(std::string_view key) const { return decodeFileDate(string(key), pathOf(key)); }

std::optional<Date> Keyed::optionalDate(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return date(key);
}

uint64_t Keyed::checkedInteger(const json& value, std::string_view key, int64_t minimum, uint64_t maximum) const {
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (v > maximum) fail(DecodingError::Kind::corruptedData, key, "“" + pathOf(key) + "” is out of range.");
        return v;
    }
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v < minimum || (v > 0 && uint64_t(v) > maximum))
            fail(DecodingError::Kind::corruptedData, key, "“" + pathOf(key) + "” is out of range.");
        return uint64_t(v);
    }
    if (value.is_number_float()) {
        double v = value.get<double>();
        // A whole number written with a fraction part (5.0) is still that number.
        // The range test comes first: converting a double beyond int64_t is undefined.
        if (v >= -9.2e18 && v <= 9.2e18 && v == double(int64_t(v))) {
            int64_t whole = int64_t(v);
            if (whole < minimum || (whole > 0 && uint64_t(whole) > maximum))
                fail(DecodingError::Kind::corruptedData, key, "“" + pathOf(key) + "” is out of range.");
            return uint64_t(whole);
        }
        fail(DecodingError::Kind::corruptedData, key, "“" + pathOf(key) + "” is not a whole number.");
    }
    mismatch(key, "a whole number");
}

Keyed Keyed::nested(std::string_view key) const { return Keyed(require(key), pathOf(key)); }

std::optional<Keyed> Keyed::optionalNested(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return nested(key);
}

const json& Keyed::array(std::string_view key) const {
    const json& value = require(key);
    if (!value.is_array()) mismatch(key, "an array");
    return value;
}

Date decodeFileDate(std::string_view text, const std::string& path) {
    if (auto date = parseISO8601(text)) return *date;
    throw DecodingError(DecodingError::Kind::corruptedData, path, "Invalid date: " + std::string(text));
}

std::string encodeFileDate(Date date) { return formatISO8601(date, ISO8601Fraction::milliseconds); }

std::string encodeFileJSON(const json& value) { return encodePrettyJSON(value); }

}  // namespace brisel
