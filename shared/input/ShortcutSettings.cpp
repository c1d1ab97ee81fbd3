#include "shared/input/ShortcutSettings.h"

#include "foundation/FoundationError.h"
#include "platform/defaults/Defaults.h"
#include "shared/input/KeyLayout.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace brisel {

using json = nlohmann::json;

namespace {

bool isPrintableASCII(const std::optional<std::string>& character) {
    return character && character->size() == 1 && (*character)[0] >= 32 && (*character)[0] <= 126;
}

// Chords equal in key, character and modifiers (the reference list's sense of equal).
bool identical(const KeyChord& a, const KeyChord& b) { return a == b; }

}  // namespace

std::string ShortcutSettings::key(ShortcutGuest guest) {
    switch (guest) {
    case ShortcutGuest::macOS: return "BriselMacShortcuts.macOS";
    case ShortcutGuest::windows: return "BriselMacShortcuts.windows";
    case ShortcutGuest::linux: return "BriselMacShortcuts.linux";
    }
    return {};
}

std::string ShortcutSettings::encode() const {
    json object = json::object();
    object["isOn"] = isOn;
    object["keepsRightCommand"] = keepsRightCommand;
    if (mappings) {
        json list = json::array();
        for (const auto& mapping : *mappings) list.push_back(json::parse(mapping.encode()));
        object["mappings"] = std::move(list);
    }
    return object.dump();
}

ShortcutSettings ShortcutSettings::decode(std::string_view text) {
    json object = json::parse(text, nullptr, false);
    if (!object.is_object()) throw FoundationError("The Mac shortcuts are not a settings record.");
    ShortcutSettings settings;
    auto flag = [&](const char* name, bool& value) {
        auto found = object.find(name);
        if (found == object.end()) return;
        if (!found->is_boolean()) throw FoundationError(std::string("The Mac shortcuts' ") + name + " is not true or false.");
        value = found->get<bool>();
    };
    flag("isOn", settings.isOn);
    flag("keepsRightCommand", settings.keepsRightCommand);
    if (auto found = object.find("mappings"); found != object.end() && !found->is_null()) {
        if (!found->is_array()) throw FoundationError("The Mac shortcuts' mappings are not a list.");
        std::vector<ShortcutMapping> list;
        for (const auto& element : *found) list.push_back(ShortcutMapping::decode(element.dump()));
        settings.mappings = std::move(list);
    }
    return settings;
}

ShortcutSettings ShortcutSettings::load(ShortcutGuest guest, const defaults::Store& store) {
    auto data = store.data(key(guest));
    if (!data) return {};
    try {
        return decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {
        return {};
    }
}

ShortcutSettings ShortcutSettings::load(ShortcutGuest guest) { return load(guest, defaults::mainAppDefaults()); }

void ShortcutSettings::save(ShortcutGuest guest, const ShortcutSettings& settings, defaults::Store& store) {
    ShortcutSettings stored = normalized(guest, settings.isOn, settings.mappings.value_or(std::vector<ShortcutMapping>{}),
                                         settings.keepsRightCommand);
    if (!settings.mappings) stored.mappings.reset();
    std::string text;
    try {
        text = stored.encode();
    } catch (const std::exception&) {
        return;
    }
    store.set(key(guest), defaults::Data(text.begin(), text.end()));
    store.synchronize();
}

void ShortcutSettings::save(ShortcutGuest guest, const ShortcutSettings& settings) {
    save(guest, settings, defaults::mainAppDefaults());
}

ShortcutSettings ShortcutSettings::normalized(ShortcutGuest guest, bool isOn, std::vector<ShortcutMapping> mappings,
                                              bool keepsRightCommand) {
    ShortcutSettings settings{isOn, std::move(mappings), keepsRightCommand};
    if (ShortcutMapping::sameMappings(*settings.mappings, effectiveMappings(guest, std::nullopt))) settings.mappings.reset();
    return settings;
}

std::vector<ShortcutMapping> ShortcutSettings::effectiveMappings(ShortcutGuest guest,
                                                                 const std::optional<std::vector<ShortcutMapping>>& mappings) {
    if (mappings) return *mappings;
    return guest == ShortcutGuest::linux ? ShortcutMapping::linuxDefaults() : ShortcutMapping::windowsDefaults();
}

bool chordsMatch(const KeyChord& a, const KeyChord& b) {
    if (a.modifiers != b.modifiers) return false;
    if (isPrintableASCII(a.character) && isPrintableASCII(b.character)) return a.character == b.character;
    return a.key == b.key;
}

ShortcutList ShortcutList::fromSettings(ShortcutGuest guest, const ShortcutSettings& settings) {
    ShortcutList list{guest, settings.isOn, settings.keepsRightCommand,
                      ShortcutSettings::effectiveMappings(guest, settings.mappings)};
    std::set<UUID> seen;
    for (auto& mapping : list.mappings) {
        if (!seen.insert(mapping.id).second) {
            mapping.id = UUID::random();
            seen.insert(mapping.id);
        }
    }
    return list;
}

std::optional<std::string> ShortcutList::chordProblem(const KeyChord& chord, std::span<const KeyChord> accepted) {
    constexpr uint8_t command = KeyChord::Modifiers::command;
    if (!chord.modifiers.contains(command)) return "Mac shortcuts start with ⌘. Choose another one.";
    bool isQ = isPrintableASCII(chord.character) ? *chord.character == "q" : chord.key == 12;
    if (isQ && chord.modifiers.rawValue == command)
        return "⌘Q stays with Brisel, to quit the VM's window. Choose another shortcut.";
    for (const auto& earlier : accepted) {
        if (chordsMatch(earlier, chord))
            return KeyLayout::modifierTitles(chord.modifiers) + KeyLayout::keyTitle(chord) +
                   " is in the list twice. Change one of them.";
    }
    return std::nullopt;
}

std::pair<ShortcutSettings, std::optional<std::string>> ShortcutList::settings(
    const std::optional<std::vector<ShortcutMapping>>& stored) const {
    const std::vector<ShortcutMapping> reference = ShortcutSettings::effectiveMappings(guest, stored);
    std::map<UUID, KeyChord> referenceChords;
    for (const auto& mapping : reference) referenceChords.emplace(mapping.id, mapping.mac);
    auto inReferencePairs = [&](const ShortcutMapping& mapping) {
        for (const auto& known : reference) {
            if (identical(known.mac, mapping.mac) && identical(known.guest, mapping.guest)) return true;
        }
        return false;
    };

    std::vector<KeyChord> accepted;
    std::vector<bool> marked(mappings.size(), false);
    for (size_t index = 0; index < mappings.size(); ++index) {
        const auto& mapping = mappings[index];
        auto chord = referenceChords.find(mapping.id);
        bool known = chord != referenceChords.end() ? identical(chord->second, mapping.mac) : inReferencePairs(mapping);
        if (!known || chordProblem(mapping.mac, accepted)) continue;
        accepted.push_back(mapping.mac);
        marked[index] = true;
    }

    std::vector<ShortcutMapping> result;
    std::optional<std::string> problem;
    for (size_t index = 0; index < mappings.size(); ++index) {
        const auto& mapping = mappings[index];
        if (marked[index]) {
            result.push_back(mapping);
            continue;
        }
        auto failure = chordProblem(mapping.mac, accepted);
        if (!failure) {
            accepted.push_back(mapping.mac);
            result.push_back(mapping);
            continue;
        }
        if (!problem) problem = failure;
        auto earlier = referenceChords.find(mapping.id);
        if (earlier != referenceChords.end() && !chordProblem(earlier->second, accepted)) {
            ShortcutMapping restored = mapping;
            restored.mac = earlier->second;
            accepted.push_back(restored.mac);
            result.push_back(std::move(restored));
        }
    }
    return {ShortcutSettings::normalized(guest, isOn, std::move(result), keepsRightCommand), problem};
}

}  // namespace brisel
