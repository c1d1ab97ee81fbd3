#include "shared/input/ShortcutMapping.h"

#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

#include <array>

namespace brisel {

using nlohmann::json;

namespace {

// The unknown keys of an object, as compact JSON ("" for none).
std::string otherKeysOf(const json& object, std::initializer_list<const char*> known) {
    json others = json::object();
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) == known.end())
            others[key] = item.value();
    }
    return others.empty() ? std::string() : encodeCompactJSON(others);
}

void addOtherKeys(json& object, const std::string& otherKeys) {
    if (otherKeys.empty()) return;
    json others = parseJSON(otherKeys, "the chord's other keys");
    for (const auto& [key, value] : others.items())
        if (!object.contains(key)) object[key] = value;
}

json encodeChord(const KeyChord& chord) {
    json object{{"key", chord.key}, {"modifiers", chord.modifiers.rawValue}};
    if (chord.character) object["character"] = *chord.character;
    addOtherKeys(object, chord.otherKeys);
    return object;
}

KeyChord decodeChord(const json& value, const std::string& source) {
    JSONRecord record(value, source);
    KeyChord chord;
    chord.key = record.integer<uint16_t>("key");
    chord.character = record.optionalString("character");
    chord.modifiers.rawValue = record.integer<uint8_t>("modifiers");
    chord.otherKeys = otherKeysOf(value, {"key", "character", "modifiers"});
    return chord;
}

json encodeMapping(const ShortcutMapping& mapping) {
    json object{{"id", mapping.id.string()}, {"mac", encodeChord(mapping.mac)}, {"guest", encodeChord(mapping.guest)}};
    addOtherKeys(object, mapping.otherKeys);
    return object;
}

ShortcutMapping decodeMapping(const json& value) {
    JSONRecord record(value, "the shortcut");
    ShortcutMapping mapping;
    auto id = UUID::parse(record.string("id"));
    if (!id) record.fail("id", "is not a UUID");
    mapping.id = *id;
    mapping.mac = decodeChord(record.value("mac"), "the shortcut's mac chord");
    mapping.guest = decodeChord(record.value("guest"), "the shortcut's guest chord");
    mapping.otherKeys = otherKeysOf(value, {"id", "mac", "guest"});
    return mapping;
}

struct DefaultKey {
    uint16_t key;
    const char* character;
};
// In the order of the built-in lists, by Mac virtual key code.
constexpr std::array<DefaultKey, 21> defaultKeys{{{0, "a"},  {8, "c"},  {9, "v"},  {7, "x"},  {6, "z"},  {1, "s"},
                                                  {3, "f"},  {45, "n"}, {31, "o"}, {35, "p"}, {17, "t"}, {13, "w"},
                                                  {37, "l"}, {11, "b"}, {34, "i"}, {32, "u"}, {40, "k"}, {5, "g"},
                                                  {24, "="}, {27, "-"}, {29, "0"}}};

UUID fixedID(int list, int index) {
    std::array<uint8_t, 16> bytes{0x8C, 0x5E, 0x7A, 0x10, 0x1B, 0x2D, 0x40, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0};
    bytes[14] = uint8_t(list);
    bytes[15] = uint8_t(index);
    return UUID(bytes);
}

KeyChord chord(uint16_t key, const char* character, uint8_t modifiers) {
    KeyChord result;
    result.key = key;
    result.character = character;
    result.modifiers.rawValue = modifiers;
    return result;
}

std::vector<ShortcutMapping> makeDefaults(bool withRedo, int list) {
    std::vector<ShortcutMapping> mappings;
    for (const DefaultKey& key : defaultKeys) {
        mappings.push_back({fixedID(list, int(mappings.size())), chord(key.key, key.character, KeyChord::Modifiers::command),
                            chord(key.key, key.character, KeyChord::Modifiers::control), {}});
        if (withRedo && mappings.size() == 5)
            mappings.push_back({fixedID(list, 5),
                                chord(6, "z", KeyChord::Modifiers::command | KeyChord::Modifiers::shift),
                                chord(16, "y", KeyChord::Modifiers::control), {}});
    }
    return mappings;
}

}  // namespace

std::string KeyChord::encode() const {
    return encodeCompactJSON(encodeChord(*this));
}

KeyChord KeyChord::decode(std::string_view text) {
    return decodeChord(parseJSON(text, "the chord"), "the chord");
}

bool ShortcutMapping::sameMappings(const std::vector<ShortcutMapping>& a, const std::vector<ShortcutMapping>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].mac == b[i].mac) || !(a[i].guest == b[i].guest)) return false;
    return true;
}

const std::vector<ShortcutMapping>& ShortcutMapping::windowsDefaults() {
    static const std::vector<ShortcutMapping> list = makeDefaults(true, 1);
    return list;
}

const std::vector<ShortcutMapping>& ShortcutMapping::linuxDefaults() {
    static const std::vector<ShortcutMapping> list = makeDefaults(false, 2);
    return list;
}

std::string ShortcutMapping::encode() const {
    return encodeCompactJSON(encodeMapping(*this));
}

ShortcutMapping ShortcutMapping::decode(std::string_view text) {
    return decodeMapping(parseJSON(text, "the shortcut"));
}

std::vector<StoredShortcut> decodeShortcutList(std::string_view text) {
    const json array = parseJSON(text, "the shortcuts");
    if (!array.is_array()) throw FoundationError("The shortcuts are not a list.");
    std::vector<StoredShortcut> list;
    for (const json& element : array) {
        try {
            list.push_back({decodeMapping(element), {}});
        } catch (const FoundationError&) {
            list.push_back({std::nullopt, encodeCompactJSON(element)});
        }
    }
    return list;
}

std::string encodeShortcutList(const std::vector<StoredShortcut>& list) {
    json array = json::array();
    for (const StoredShortcut& stored : list)
        array.push_back(stored.mapping ? encodeMapping(*stored.mapping) : parseJSON(stored.json, "a kept shortcut"));
    return encodeCompactJSON(array);
}

}  // namespace brisel
