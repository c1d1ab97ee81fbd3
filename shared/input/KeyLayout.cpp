#include "shared/input/KeyLayout.h"

#include "platform/keyboard/KeyboardLayout.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <vector>

namespace brisel::KeyLayout {

namespace {

using Modifiers = KeyChord::Modifiers;

struct NamedKey {
    uint16_t key;
    const char* macTitle;
    const char* guestName;
};
// Special keys by Mac key code: the Mac's symbol and the guest's name.
constexpr std::array<NamedKey, 19> namedKeys{{
    {36, "↩", "Enter"},     {76, "⌤", "Enter"},   {48, "⇥", "Tab"},       {49, "Space", "Space"},
    {51, "⌫", "Backspace"}, {53, "⎋", "Esc"},     {71, "⌧", "Num Lock"},  {110, "☰", "Menu"},
    {114, "?⃝", "Insert"},  {115, "↖", "Home"},   {116, "⇞", "Page Up"},  {117, "⌦", "Delete"},
    {119, "↘", "End"},      {121, "⇟", "Page Down"}, {123, "←", "←"},     {124, "→", "→"},
    {125, "↓", "↓"},        {126, "↑", "↑"},      {0xFFFF, nullptr, nullptr},
}};

// Function keys F1…F20 by Mac key code.
constexpr std::array<uint16_t, 20> functionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                                103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

const NamedKey* named(uint16_t key) {
    for (const NamedKey& entry : namedKeys)
        if (entry.macTitle && entry.key == key) return &entry;
    return nullptr;
}

std::optional<int> functionNumber(uint16_t key) {
    for (size_t i = 0; i < functionKeys.size(); ++i)
        if (functionKeys[i] == key) return int(i) + 1;
    return std::nullopt;
}

// Upper case, unless that changes the number of characters ("ß" → "SS" stays "ß").
std::string upper(const std::string& text) {
    icu::UnicodeString original = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString raised = original;
    raised.toUpper();
    if (raised.countChar32() != original.countChar32()) return text;
    std::string result;
    raised.toUTF8String(result);
    return result;
}

std::string lower(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    value.toLower();
    std::string result;
    value.toUTF8String(result);
    return result;
}

bool isOneCharacter(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    if (value.isEmpty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return false;
    characters->setText(value);
    characters->first();
    return characters->next() == value.length();
}

std::string guestKeyName(const KeyChord& chord) {
    if (const NamedKey* entry = named(chord.key)) return entry->guestName;
    if (auto number = functionNumber(chord.key)) return "F" + std::to_string(*number);
    if (chord.character && !chord.character->empty()) return upper(*chord.character);
    return "#" + std::to_string(chord.key);
}

std::string guestTitle(const std::string& logoKey, const KeyChord& chord) {
    std::string names = guestModifierNames(logoKey, chord.modifiers);
    return names.empty() ? guestKeyName(chord) : names + "+" + guestKeyName(chord);
}

bool equalWords(std::string_view a, std::string_view b) {
    return lower(a) == lower(b);
}

// A key by name or title; the character it types otherwise.
std::optional<KeyChord> key(std::string_view text, const KeyboardLayout& layout) {
    KeyChord chord;
    for (const NamedKey& entry : namedKeys) {
        if (!entry.macTitle) continue;
        if (text == entry.macTitle || equalWords(text, entry.guestName) ||
            (entry.key == 36 && equalWords(text, "Return")) || (entry.key == 53 && equalWords(text, "Escape"))) {
            chord.key = entry.key;
            if (entry.key == 49) chord.character = " ";
            return chord;
        }
    }
    // F1 to F20: at most two digits, read before the number can grow.
    if (text.size() >= 2 && text.size() <= 3 && (text[0] == 'F' || text[0] == 'f')) {
        int number = 0;
        bool digits = true;
        for (char c : text.substr(1)) {
            if (c < '0' || c > '9') digits = false;
            else number = number * 10 + (c - '0');
        }
        if (digits && number >= 1 && number <= 20) {
            chord.key = functionKeys[size_t(number - 1)];
            return chord;
        }
    }
    if (text.size() >= 2 && text[0] == '#') {
        int code = 0;
        for (char c : text.substr(1)) {
            if (c < '0' || c > '9' || code > 0xFFFF) return std::nullopt;
            code = code * 10 + (c - '0');
        }
        if (code > 0xFFFF) return std::nullopt;
        chord.key = uint16_t(code);
        if (auto character = layout.character(chord.key)) chord.character = lower(*character);
        return chord;
    }
    if (!isOneCharacter(text)) return std::nullopt;
    const std::string character = lower(text);
    auto code = layout.keyCode(character);
    if (!code) return std::nullopt;
    chord.key = *code;
    chord.character = character;
    return chord;
}

}  // namespace

std::string modifierTitles(KeyChord::Modifiers modifiers) {
    std::string text;
    if (modifiers.contains(Modifiers::control)) text += "⌃";
    if (modifiers.contains(Modifiers::option)) text += "⌥";
    if (modifiers.contains(Modifiers::shift)) text += "⇧";
    if (modifiers.contains(Modifiers::command)) text += "⌘";
    return text;
}

std::string keyTitle(const KeyChord& chord) {
    if (const NamedKey* entry = named(chord.key)) return entry->macTitle;
    if (auto number = functionNumber(chord.key)) return "F" + std::to_string(*number);
    if (chord.character && !chord.character->empty()) return upper(*chord.character);
    return "#" + std::to_string(chord.key);
}

std::string guestModifierNames(const std::string& logoKey, KeyChord::Modifiers modifiers) {
    std::vector<std::string> names;
    if (modifiers.contains(Modifiers::command)) names.push_back(logoKey);
    if (modifiers.contains(Modifiers::control)) names.push_back("Ctrl");
    if (modifiers.contains(Modifiers::option)) names.push_back("Alt");
    if (modifiers.contains(Modifiers::shift)) names.push_back("Shift");
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : "+") + name;
    return text;
}

std::string superTitle(const KeyChord& chord) {
    return guestTitle("Super", chord);
}

std::string windowsTitle(const KeyChord& chord) {
    return guestTitle("Win", chord);
}

std::optional<KeyChord> chord(std::string_view text) {
    return chord(text, *KeyboardLayout::current());
}

std::optional<KeyChord> chord(std::string_view text, const KeyboardLayout& layout) {
    if (text.empty()) return std::nullopt;
    // The guest form: words joined by "+"; a final empty piece is the "+" key itself.
    if (text.find('+') != std::string_view::npos && text != "+") {
        std::vector<std::string_view> pieces;
        size_t start = 0;
        for (;;) {
            size_t plus = text.find('+', start);
            if (plus == std::string_view::npos) {
                pieces.push_back(text.substr(start));
                break;
            }
            pieces.push_back(text.substr(start, plus - start));
            start = plus + 1;
        }
        std::string_view keyText = pieces.back();
        size_t modifierCount = pieces.size() - 1;
        if (keyText.empty() && pieces.size() >= 2 && pieces[pieces.size() - 2].empty()) {
            keyText = "+";
            modifierCount = pieces.size() - 2;
        }
        uint8_t modifiers = 0;
        for (size_t i = 0; i < modifierCount; ++i) {
            std::string_view word = pieces[i];
            if (equalWords(word, "Ctrl") || equalWords(word, "Control")) modifiers |= Modifiers::control;
            else if (equalWords(word, "Alt") || equalWords(word, "Option")) modifiers |= Modifiers::option;
            else if (equalWords(word, "Shift")) modifiers |= Modifiers::shift;
            else if (equalWords(word, "Win") || equalWords(word, "Super") || equalWords(word, "Cmd")) modifiers |= Modifiers::command;
            else return std::nullopt;
        }
        auto result = key(keyText, layout);
        if (!result) return std::nullopt;
        result->modifiers.rawValue = modifiers;
        return result;
    }
    // The Mac form: modifier symbols, then the key.
    uint8_t modifiers = 0;
    std::string_view rest = text;
    const std::array<std::pair<std::string_view, uint8_t>, 4> symbols{
        {{"⌃", Modifiers::control}, {"⌥", Modifiers::option}, {"⇧", Modifiers::shift}, {"⌘", Modifiers::command}}};
    for (bool found = true; found && !rest.empty();) {
        found = false;
        for (const auto& [symbol, flag] : symbols) {
            if (rest.starts_with(symbol) && rest.size() > symbol.size()) {
                modifiers |= flag;
                rest.remove_prefix(symbol.size());
                found = true;
            }
        }
    }
    auto result = key(rest, layout);
    if (!result) return std::nullopt;
    result->modifiers.rawValue = modifiers;
    return result;
}

}  // namespace brisel::KeyLayout
