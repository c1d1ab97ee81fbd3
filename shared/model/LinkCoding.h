#pragma once
// JSON helpers the link's records share. Only .cpp files include this header (nlohmann's JSON).
#include "foundation/ISO8601.h"
#include "foundation/JSONRecord.h"
#include "foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::linkcoding {

// Dates as the program's files write them: ISO 8601 in UTC with milliseconds.
std::string encodeDate(Date date);
Date decodeDate(const JSONRecord& record, std::string_view key);
std::optional<Date> optionalDate(const JSONRecord& record, std::string_view key);

UUID uuid(const JSONRecord& record, std::string_view key);
std::optional<UUID> optionalUUID(const JSONRecord& record, std::string_view key);
std::optional<std::vector<std::string>> optionalStrings(const JSONRecord& record, std::string_view key);

template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace brisel::linkcoding
