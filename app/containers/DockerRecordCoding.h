#pragma once
// Shared steps of decoding and encoding the engine's answer records: a missing key or null leaves a
// field absent, a wrong type fails the record, an absent field is left out when writing. Included by
// the records' sources only (it pulls in nlohmann/json).
#include "app/containers/DockerContainerRecords.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::dockercoding {

inline constexpr const char* answerSource = "the container engine's answer";

template <class T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

inline std::optional<std::vector<std::string>> optionalStrings(const JSONRecord& r, std::string_view key) {
    if (!r.has(key)) return std::nullopt;
    return r.strings(key);
}

template <class Decode>
auto optionalRecord(const JSONRecord& r, std::string_view key, Decode decode)
    -> std::optional<decltype(decode(std::declval<const JSONRecord&>()))> {
    auto nested = r.optionalRecord(key);
    if (!nested) return std::nullopt;
    return decode(*nested);
}

template <class Decode>
auto optionalRecords(const JSONRecord& r, std::string_view key, Decode decode)
    -> std::optional<std::vector<decltype(decode(std::declval<const JSONRecord&>()))>> {
    if (!r.has(key)) return std::nullopt;
    std::vector<decltype(decode(std::declval<const JSONRecord&>()))> list;
    for (const JSONRecord& element : r.records(key)) list.push_back(decode(element));
    return list;
}

inline const nlohmann::json* objectAt(const JSONRecord& r, std::string_view key) {
    const nlohmann::json* value = r.find(key);
    if (value && !value->is_object())
        r.fail(JSONRecord::Kind::typeMismatch, key, "“" + r.pathOf(key) + "” in " + answerSource + " isn't an object.");
    return value;
}

// A map whose values are records (each fails the map when it is not an object).
template <class Decode>
auto optionalRecordMap(const JSONRecord& r, std::string_view key, Decode decode)
    -> std::optional<DockerMap<decltype(decode(std::declval<const JSONRecord&>()))>> {
    const nlohmann::json* object = objectAt(r, key);
    if (!object) return std::nullopt;
    DockerMap<decltype(decode(std::declval<const JSONRecord&>()))> map;
    const JSONRecord holder(*object, answerSource, r.pathOf(key));
    for (const auto& [name, value] : object->items()) {
        (void)value;
        map.emplace(name, decode(holder.record(name)));
    }
    return map;
}

inline std::optional<DockerMap<std::string>> optionalTextMap(const JSONRecord& r, std::string_view key) {
    const nlohmann::json* object = objectAt(r, key);
    if (!object) return std::nullopt;
    DockerMap<std::string> map;
    const JSONRecord holder(*object, answerSource, r.pathOf(key));
    for (const auto& [name, value] : object->items()) {
        (void)value;
        map.emplace(name, holder.string(name));
    }
    return map;
}

// A set-like map: only the keys count, whatever their values are.
inline std::optional<DockerMap<DockerEmpty>> optionalEmptyMap(const JSONRecord& r, std::string_view key) {
    const nlohmann::json* object = objectAt(r, key);
    if (!object) return std::nullopt;
    DockerMap<DockerEmpty> map;
    for (const auto& [name, value] : object->items()) {
        (void)value;
        map.emplace(name, DockerEmpty{});
    }
    return map;
}

}  // namespace brisel::dockercoding
