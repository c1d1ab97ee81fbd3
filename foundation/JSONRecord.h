#pragma once
// Decoding records with fixed keys from JSON, with the types checked: a wrong type, a fraction where
// an integer belongs or a number out of the field's range fails the record with a sentence that names
// the key path ("account.name", "sharedFolders[2].id") and says what kind of fault it was. nlohmann's
// own get<T>() would instead convert 5.7 to 5 and 2^64-1 to -1 silently.
#include "foundation/FoundationError.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

class JSONRecord {
public:
    // A record that cannot be decoded: the message names the key and the source.
    class Failure : public FoundationError {
    public:
        // A key that is absent (or null where a value is required), a value of another JSON type, or
        // a value of the right type that is not acceptable (out of range, not a date, not a UUID).
        enum class Kind { missingKey, typeMismatch, corruptedData };

        explicit Failure(const std::string& sentence);
        Failure(Kind kind, std::string path, const std::string& sentence);
        ~Failure() override;

        Kind kind() const { return m_kind; }
        // The key path of the value at fault; empty for the document itself.
        const std::string& path() const { return m_path; }

    private:
        Kind m_kind = Kind::corruptedData;
        std::string m_path;
    };
    using Kind = Failure::Kind;

    // `value` must outlive the record and be a JSON object (Failure otherwise). `source` names the
    // document in messages ("config.json", "the agent's request"); `path` is where the object lies in it.
    JSONRecord(const nlohmann::json& value, std::string source, std::string path = {});
    // The record only refers to the value: a temporary would be gone before the first read.
    JSONRecord(nlohmann::json&& value, std::string source, std::string path = {}) = delete;

    // Present and not null.
    bool has(std::string_view key) const;
    // The value at `key`; nullptr when it is absent or null.
    const nlohmann::json* find(std::string_view key) const;

    // Required values fail when the key is missing, null or of another type; the optional forms give
    // nullopt for a missing or null key and fail only on a wrong type.
    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    // Any JSON number.
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    // An ISO 8601 date string.
    Date date(std::string_view key) const;
    std::optional<Date> optionalDate(std::string_view key) const;
    // A UUID in its 36-character text.
    UUID uuid(std::string_view key) const;
    std::optional<UUID> optionalUUID(std::string_view key) const;
    // A whole number that fits T (a float with a fraction does not; 5.0 does).
    template <std::integral T = int64_t>
        requires(!std::same_as<T, bool>)
    T integer(std::string_view key) const {
        return T(*wideInteger(key, true, int64_t(std::numeric_limits<T>::min()), uint64_t(std::numeric_limits<T>::max())));
    }
    template <std::integral T = int64_t>
        requires(!std::same_as<T, bool>)
    std::optional<T> optionalInteger(std::string_view key) const {
        auto bits = wideInteger(key, false, int64_t(std::numeric_limits<T>::min()), uint64_t(std::numeric_limits<T>::max()));
        if (!bits) return std::nullopt;
        return T(*bits);
    }

    // A nested object, decoded with the same rules; its keys are reported as "outer.inner".
    JSONRecord record(std::string_view key) const;
    std::optional<JSONRecord> optionalRecord(std::string_view key) const;
    // An array of any elements, of objects (each a record reported as "key[i]"), or of strings only.
    const nlohmann::json& array(std::string_view key) const;
    std::vector<JSONRecord> records(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    // The raw value (present and not null).
    const nlohmann::json& value(std::string_view key) const;

    const nlohmann::json& json() const { return m_value; }
    const std::string& source() const { return m_source; }
    const std::string& path() const { return m_path; }
    // "path.key", or "key" at the top.
    std::string pathOf(std::string_view key) const;

    // Fails the record at `key` with a problem of our own ("must be one of …"), as corrupted data.
    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;
    // Fails the record at `key` with a whole sentence of our own.
    [[noreturn]] void fail(Kind kind, std::string_view key, const std::string& sentence) const;

private:
    const nlohmann::json* required(std::string_view key) const;
    [[noreturn]] void wrongType(std::string_view key, std::string_view expected, const nlohmann::json& got) const;
    // The whole number at `key` when it lies in [minimum, maximum], as two's-complement bits.
    std::optional<uint64_t> wideInteger(std::string_view key, bool isRequired, int64_t minimum, uint64_t maximum) const;

    const nlohmann::json& m_value;
    std::string m_source;
    std::string m_path;
};

}
