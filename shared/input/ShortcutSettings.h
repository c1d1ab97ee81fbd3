#pragma once
// The user's Mac-shortcut list for one guest kind, kept in the main app's preferences under
// "BriselMacShortcuts.<macOS|windows|linux>", and the editable copy the settings pane works on, with
// the checks that repair an edited list.
#include "shared/input/ShortcutMapping.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace defaults {
class Store;
}

namespace brisel {

enum class ShortcutGuest { macOS, windows, linux };

struct ShortcutSettings {
    bool isOn = true;
    std::optional<std::vector<ShortcutMapping>> mappings;  // none: the guest kind's default list
    bool keepsRightCommand = true;

    // The default list counts as none only once normalized; equal mappings compare as lists.
    friend bool operator==(const ShortcutSettings&, const ShortcutSettings&) = default;

    static std::string key(ShortcutGuest guest);
    std::string encode() const;
    // Throws on anything but a settings object.
    static ShortcutSettings decode(std::string_view json);

    // Missing or undecodable: on, the default list, right ⌘ kept.
    static ShortcutSettings load(ShortcutGuest guest, const defaults::Store& store);
    static ShortcutSettings load(ShortcutGuest guest);
    // Normalized, then written; a list that can't be encoded is not written.
    static void save(ShortcutGuest guest, const ShortcutSettings& settings, defaults::Store& store);
    static void save(ShortcutGuest guest, const ShortcutSettings& settings);
    // Mappings equal to the guest's default list (by sameMappings) become none.
    static ShortcutSettings normalized(ShortcutGuest guest, bool isOn, std::vector<ShortcutMapping> mappings,
                                       bool keepsRightCommand);
    // The given mappings, or the guest kind's default list (Linux's for linux, Windows' otherwise).
    static std::vector<ShortcutMapping> effectiveMappings(ShortcutGuest guest,
                                                          const std::optional<std::vector<ShortcutMapping>>& mappings);
};

// Whether two Mac chords are the same shortcut: equal modifiers and, when both have one printable
// ASCII character, equal characters; otherwise equal key codes.
bool chordsMatch(const KeyChord& a, const KeyChord& b);

struct ShortcutList {
    ShortcutGuest guest = ShortcutGuest::windows;
    bool isOn = true;
    bool keepsRightCommand = true;
    std::vector<ShortcutMapping> mappings;
    friend bool operator==(const ShortcutList&, const ShortcutList&) = default;

    // The editable copy; a repeated id gets a new random one.
    static ShortcutList fromSettings(ShortcutGuest guest, const ShortcutSettings& settings);
    // The problem with adding `chord` after the accepted ones, or none.
    static std::optional<std::string> chordProblem(const KeyChord& chord, std::span<const KeyChord> accepted);
    // The list repaired against the stored mappings, as settings to store, and the first problem met.
    std::pair<ShortcutSettings, std::optional<std::string>> settings(
        const std::optional<std::vector<ShortcutMapping>>& stored) const;
};

}  // namespace brisel
