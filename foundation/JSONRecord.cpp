#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace brisel {

namespace {

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number with a fraction";
    default: return "a value of another kind";
    }
}

}

JSONRecord::Failure::Failure(const std::string& sentence) : FoundationError(sentence) {}

JSONRecord::Failure::Failure(Kind kind, std::string path, const std::string& sentence)
    : FoundationError(sentence), m_kind(kind), m_path(std::move(path)) {}

JSONRecord::Failure::~Failure() = default;

JSONRecord::JSONRecord(const nlohmann::json& value, std::string source, std::string path)
    : m_value(value), m_source(std::move(source)), m_path(std::move(path)) {
    if (!m_value.is_object()) {
        Kind kind = m_value.is_null() ? Kind::missingKey : Kind::typeMismatch;
        if (m_path.empty())
            throw Failure(kind, {}, curlyQuoted(m_source) + " must be a JSON object, but it is " + describe(m_value) + ".");
        throw Failure(kind, m_path, "The value " + curlyQuoted(m_path) + " in " + curlyQuoted(m_source)
                                        + " must be an object, but it is " + describe(m_value) + ".");
    }
}

std::string JSONRecord::pathOf(std::string_view key) const {
    return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
}

void JSONRecord::fail(Kind kind, std::string_view key, const std::string& sentence) const {
    throw Failure(kind, pathOf(key), sentence);
}

void JSONRecord::fail(std::string_view key, std::string_view problem) const {
    fail(Kind::corruptedData, key,
         "The value " + curlyQuoted(pathOf(key)) + " in " + curlyQuoted(m_source) + " " + std::string(problem) + ".");
}

void JSONRecord::wrongType(std::string_view key, std::string_view expected, const nlohmann::json& got) const {
    // A null where a value is required is a value that is not there, as the missing key is.
    fail(got.is_null() ? Kind::missingKey : Kind::typeMismatch, key,
         "The value " + curlyQuoted(pathOf(key)) + " in " + curlyQuoted(m_source) + " must be " + std::string(expected)
             + ", but it is " + describe(got) + ".");
}

const nlohmann::json* JSONRecord::find(std::string_view key) const {
    auto it = m_value.find(key);
    if (it == m_value.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json* JSONRecord::required(std::string_view key) const {
    auto it = m_value.find(key);
    if (it == m_value.end())
        fail(Kind::missingKey, key, "The value " + curlyQuoted(pathOf(key)) + " in " + curlyQuoted(m_source) + " is missing.");
    return &*it;
}

bool JSONRecord::has(std::string_view key) const {
    return find(key) != nullptr;
}

std::optional<std::string> JSONRecord::optionalString(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrongType(key, "a string", *value);
    return value->get_ref<const std::string&>();
}

std::string JSONRecord::string(std::string_view key) const {
    const nlohmann::json* value = required(key);
    if (!value->is_string()) wrongType(key, "a string", *value);
    return value->get_ref<const std::string&>();
}

std::optional<bool> JSONRecord::optionalBoolean(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) wrongType(key, "true or false", *value);
    return value->get<bool>();
}

bool JSONRecord::boolean(std::string_view key) const {
    const nlohmann::json* value = required(key);
    if (!value->is_boolean()) wrongType(key, "true or false", *value);
    return value->get<bool>();
}

std::optional<double> JSONRecord::optionalNumber(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_number()) wrongType(key, "a number", *value);
    return value->get<double>();
}

double JSONRecord::number(std::string_view key) const {
    const nlohmann::json* value = required(key);
    if (!value->is_number()) wrongType(key, "a number", *value);
    return value->get<double>();
}

std::optional<Date> JSONRecord::optionalDate(std::string_view key) const {
    auto text = optionalString(key);
    if (!text) return std::nullopt;
    auto date = parseISO8601(*text);
    if (!date) fail(key, "must be an ISO 8601 date such as \"2026-12-17T19:32:09Z\"");
    return date;
}

Date JSONRecord::date(std::string_view key) const {
    auto date = parseISO8601(string(key));
    if (!date) fail(key, "must be an ISO 8601 date such as \"2026-12-17T19:32:09Z\"");
    return *date;
}

UUID JSONRecord::uuid(std::string_view key) const {
    std::string text = string(key);
    auto value = UUID::parse(text);
    if (!value || text.size() != 36)
        fail(key, "must be a UUID such as \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", but it is " + curlyQuoted(text));
    return *value;
}

std::optional<UUID> JSONRecord::optionalUUID(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return uuid(key);
}

std::optional<uint64_t> JSONRecord::wideInteger(std::string_view key, bool isRequired, int64_t minimum,
                                                uint64_t maximum) const {
    const nlohmann::json* value = isRequired ? required(key) : find(key);
    if (!value) return std::nullopt;
    auto outOfRange = [&] {
        fail(key, "must be a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    };
    if (value->is_number_unsigned()) {
        uint64_t number = value->get<uint64_t>();
        if (number > maximum) outOfRange();
        return number;
    }
    if (value->is_number_integer()) {
        int64_t number = value->get<int64_t>();
        if (number < minimum || (number >= 0 && uint64_t(number) > maximum)) outOfRange();
        return uint64_t(number);
    }
    if (value->is_number_float()) {
        // 5.0 is a whole number written with a fraction; 5.7 is not one.
        double number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) fail(key, "must be a whole number, but it is " + describe(*value));
        // 2^63 and 2^64 are exact doubles: compare against them, not the limits, which round up.
        if (number < -9223372036854775808.0 || number >= 18446744073709551616.0) outOfRange();
        if (number < 0) {
            int64_t whole = int64_t(number);
            if (whole < minimum) outOfRange();
            return uint64_t(whole);
        }
        uint64_t whole = uint64_t(number);
        if (whole > maximum) outOfRange();
        return whole;
    }
    wrongType(key, "a whole number", *value);
}

JSONRecord JSONRecord::record(std::string_view key) const {
    return JSONRecord(*required(key), m_source, pathOf(key));
}

std::optional<JSONRecord> JSONRecord::optionalRecord(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::nullopt;
    return JSONRecord(*value, m_source, pathOf(key));
}

const nlohmann::json& JSONRecord::array(std::string_view key) const {
    const nlohmann::json* value = required(key);
    if (!value->is_array()) wrongType(key, "an array", *value);
    return *value;
}

std::vector<JSONRecord> JSONRecord::records(std::string_view key) const {
    const nlohmann::json& list = array(key);
    std::vector<JSONRecord> result;
    result.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        result.push_back(JSONRecord(list[i], m_source, pathOf(key) + "[" + std::to_string(i) + "]"));
    return result;
}

std::vector<std::string> JSONRecord::strings(std::string_view key) const {
    const nlohmann::json& list = array(key);
    std::vector<std::string> result;
    result.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string())
            fail(Kind::typeMismatch, key,
                 "The value " + curlyQuoted(pathOf(key)) + " in " + curlyQuoted(m_source)
                     + " must be an array of strings, but element " + std::to_string(i) + " is " + describe(list[i]) + ".");
        result.push_back(list[i].get<std::string>());
    }
    return result;
}

const nlohmann::json& JSONRecord::value(std::string_view key) const {
    const nlohmann::json* value = required(key);
    if (value->is_null())
        fail(Kind::missingKey, key,
             "The value " + curlyQuoted(pathOf(key)) + " in " + curlyQuoted(m_source) + " must not be null.");
    return *value;
}

}
