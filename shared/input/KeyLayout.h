#pragma once
// Writing chords as text and reading them back: the Mac side as modifier symbols then the key ("⌘K"),
// a guest's side as words joined by "+" ("Ctrl+K", "Win+Home", "Super+Tab").
#include "shared/input/KeyChord.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisel {

class KeyboardLayout;

namespace KeyLayout {

// ⌃ ⌥ ⇧ ⌘ of the modifiers present, in that order, with nothing between.
std::string modifierTitles(KeyChord::Modifiers modifiers);
// The key's Mac title: a symbol for special keys, "Space", "F5", the character in upper case, or "#"
// and the key code.
std::string keyTitle(const KeyChord& chord);
// The guest's names of the modifiers present: the logo key, "Ctrl", "Alt", "Shift".
std::string guestModifierNames(const std::string& logoKey, KeyChord::Modifiers modifiers);
// The chord as a Linux guest's keys ("Super+…") and as a Windows guest's ("Win+…").
std::string superTitle(const KeyChord& chord);
std::string windowsTitle(const KeyChord& chord);

// Reads a chord written in either form: a key by its name (Home, Page Down, F5, Space, a symbol such
// as ↩) or by the character it types on the keyboard layout. nullopt when the text can't be read.
std::optional<KeyChord> chord(std::string_view text);
std::optional<KeyChord> chord(std::string_view text, const KeyboardLayout& layout);

}  // namespace KeyLayout
}  // namespace brisel
