#include "shared/model/LinkCoding.h"

#include <charconv>

namespace brisel::linkcoding {

namespace {

// The earliest date the program's clock can hold stands for "the distant past", written as the
// first day of year 1.
Date earliest() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(Date::min()) + std::chrono::seconds(1);
}

}  // namespace

std::string encodeDate(Date date) {
    if (date <= earliest()) return "0001-01-01T00:00:00.000Z";
    return formatISO8601(date, ISO8601Fraction::milliseconds);
}

static Date readDate(const JSONRecord& record, std::string_view key, const std::string& text) {
    int year = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 4), year);
    // Years the clock cannot hold are the distant past; later ones must be real dates.
    if (error == std::errc() && end == text.data() + 4 && text.size() > 4 && text[4] == '-' && year < 1700) {
        if (!parseISO8601("2000" + text.substr(4))) record.fail(key, "is not an ISO 8601 date");
        return earliest();
    }
    auto date = parseISO8601(text);
    if (!date) record.fail(key, "is not an ISO 8601 date");
    return *date;
}

Date decodeDate(const JSONRecord& record, std::string_view key) {
    return readDate(record, key, record.string(key));
}

std::optional<Date> optionalDate(const JSONRecord& record, std::string_view key) {
    auto text = record.optionalString(key);
    if (!text) return std::nullopt;
    return readDate(record, key, *text);
}

UUID uuid(const JSONRecord& record, std::string_view key) {
    auto id = UUID::parse(record.string(key));
    if (!id) record.fail(key, "is not a UUID");
    return *id;
}

std::optional<UUID> optionalUUID(const JSONRecord& record, std::string_view key) {
    auto text = record.optionalString(key);
    if (!text) return std::nullopt;
    auto id = UUID::parse(*text);
    if (!id) record.fail(key, "is not a UUID");
    return id;
}

std::optional<std::vector<std::string>> optionalStrings(const JSONRecord& record, std::string_view key) {
    if (!record.has(key)) return std::nullopt;
    return record.strings(key);
}

}  // namespace brisel::linkcoding
