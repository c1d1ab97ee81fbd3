#pragma once
// Reading a JSON object with fixed keys the way the model's records need: a missing key, a value of
// the wrong JSON type or a number outside the field's range fails with a DecodingError that names the
// key path and says which of the three it was. A null value counts as absent.
#include "shared/model/DecodingError.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

class Keyed {
public:
    // Fails with typeMismatch when `value` is not an object.
    Keyed(const nlohmann::json& value, std::string path = {});
    Keyed(nlohmann::json&&, std::string = {}) = delete;

    bool has(std::string_view key) const;  // present and not null
    const nlohmann::json* find(std::string_view key) const;  // nullptr when absent or null

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    UUID uuid(std::string_view key) const;
    std::optional<UUID> optionalUUID(std::string_view key) const;
    Date date(std::string_view key) const;  // decodeFileDate
    std::optional<Date> optionalDate(std::string_view key) const;

    template <class T>
    T integer(std::string_view key) const {
        return T(checkedInteger(require(key), key, int64_t(std::numeric_limits<T>::min()),
                                uint64_t(std::numeric_limits<T>::max())));
    }
    template <class T>
    std::optional<T> optionalInteger(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (!value) return std::nullopt;
        return T(checkedInteger(*value, key, int64_t(std::numeric_limits<T>::min()),
                                uint64_t(std::numeric_limits<T>::max())));
    }

    Keyed nested(std::string_view key) const;
    std::optional<Keyed> optionalNested(std::string_view key) const;
    const nlohmann::json& array(std::string_view key) const;  // fails unless an array

    std::string pathOf(std::string_view key) const;
    std::string elementPath(std::string_view key, size_t index) const;
    [[noreturn]] void fail(DecodingError::Kind kind, std::string_view key, const std::string& sentence) const;

    const nlohmann::json& raw() const { return m_value; }
    const std::string& path() const { return m_path; }

private:
    const nlohmann::json& require(std::string_view key) const;
    [[noreturn]] void mismatch(std::string_view key, std::string_view expected) const;
    uint64_t checkedInteger(const nlohmann::json& value, std::string_view key, int64_t minimum, uint64_t maximum) const;

    const nlohmann::json& m_value;
    std::string m_path;
};

// The date rule of the program's files: ISO 8601 in UTC with or without fractional seconds.
// Throws DecodingError(corruptedData) "Invalid date: <text>".
Date decodeFileDate(std::string_view text, const std::string& path = {});
// ISO 8601 in UTC with milliseconds ("2026-12-17T19:32:09.250Z").
std::string encodeFileDate(Date date);

// The program's JSON file text: pretty-printed, keys sorted, final newline.
std::string encodeFileJSON(const nlohmann::json& value);

}  // namespace brisel
