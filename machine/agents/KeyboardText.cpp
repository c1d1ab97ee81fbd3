#include "machine/agents/KeyboardText.h"

#include "machine/agents/VMControlKeys.h"
#include "machine/agents/wire/JSONRPC.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

namespace brisel {

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

const std::map<std::string, KeyboardText::Stroke>& KeyboardText::strokeTable() {
    static const std::map<std::string, Stroke> table = [] {
        const std::string unshifted = "`1234567890-=qwertyuiop[]\\asdfghjkl;'zxcvbnm,./";
        const std::string shifted = "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
        const std::map<char, std::string> punctuation = {
            {'`', "Backquote"}, {'-', "Minus"}, {'=', "Equal"}, {'[', "BracketLeft"}, {']', "BracketRight"},
            {'\\', "Backslash"}, {';', "Semicolon"}, {'\'', "Quote"}, {',', "Comma"}, {'.', "Period"}, {'/', "Slash"}};
        std::map<std::string, Stroke> strokes;
        for (size_t i = 0; i < unshifted.size(); ++i) {
            char c = unshifted[i];
            std::string code;
            if (auto p = punctuation.find(c); p != punctuation.end()) {
                code = p->second;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                code = std::string("Digit") + c;
            } else {
                code = std::string("Key") + char(std::toupper(static_cast<unsigned char>(c)));
            }
            VMControlKey key = *VMControlKeys::key(code);
            strokes[std::string(1, c)] = {key, false};
            strokes[std::string(1, shifted[i])] = {key, true};
        }
        strokes[" "] = {*VMControlKeys::key("Space"), false};
        strokes["\t"] = {*VMControlKeys::key("Tab"), false};
        strokes["\n"] = {*VMControlKeys::key("Enter"), false};
        strokes["\r"] = {*VMControlKeys::key("Enter"), false};
        strokes["\r\n"] = {*VMControlKeys::key("Enter"), false};
        return strokes;
    }();
    return table;
}

const std::map<std::string, VMControlKey>& KeyboardText::keyNames() {
    static const std::map<std::string, VMControlKey> table = [] {
        std::map<std::string, VMControlKey> names;
        for (const auto& [code, key] : VMControlKeys::byCode()) names[lowered(code)] = key;
        const struct { const char* code; std::initializer_list<const char*> aliases; } aliases[] = {
            {"ControlLeft", {"ctrl", "control", "ctl", "control_l"}},
            {"ControlRight", {"control_r"}},
            {"ShiftLeft", {"shift", "shift_l"}},
            {"ShiftRight", {"shift_r"}},
            {"AltLeft", {"alt", "option", "opt", "alt_l"}},
            {"AltRight", {"alt_r"}},
            {"MetaLeft", {"super", "win", "windows", "meta", "cmd", "command", "super_l", "meta_l"}},
            {"MetaRight", {"super_r", "meta_r"}},
            {"Enter", {"return", "kp_enter"}},
            {"Escape", {"esc"}},
            {"Delete", {"del"}},
            {"Insert", {"ins"}},
            {"PageUp", {"page_up", "prior"}},
            {"PageDown", {"page_down", "next"}},
            {"ArrowUp", {"up"}},
            {"ArrowDown", {"down"}},
            {"ArrowLeft", {"left"}},
            {"ArrowRight", {"right"}},
            {"CapsLock", {"caps_lock"}},
            {"ContextMenu", {"menu"}},
            {"Quote", {"apostrophe"}},
            {"Backquote", {"grave"}},
        };
        for (const auto& entry : aliases) {
            for (const char* alias : entry.aliases) names[alias] = *VMControlKeys::key(entry.code);
        }
        return names;
    }();
    return table;
}

const std::map<std::string, std::string>& KeyboardText::keysymCharacters() {
    static const std::map<std::string, std::string> table = {
        {"exclam", "!"}, {"at", "@"}, {"numbersign", "#"}, {"dollar", "$"}, {"percent", "%"},
        {"asciicircum", "^"}, {"ampersand", "&"}, {"asterisk", "*"}, {"parenleft", "("}, {"parenright", ")"},
        {"underscore", "_"}, {"plus", "+"}, {"braceleft", "{"}, {"braceright", "}"}, {"bar", "|"},
        {"colon", ":"}, {"quotedbl", "\""}, {"less", "<"}, {"greater", ">"}, {"question", "?"},
        {"asciitilde", "~"}};
    return table;
}

std::optional<KeyboardText::Stroke> KeyboardText::stroke(std::string_view keyName) {
    if (!keyName.empty() && characterCount(keyName) == 1) {
        auto found = strokeTable().find(std::string(keyName));
        if (found != strokeTable().end()) {
            bool letter = keyName.size() == 1 && std::isalpha(static_cast<unsigned char>(keyName[0]));
            return Stroke{found->second.key, found->second.shift && !letter};
        }
    }
    std::string name = lowered(keyName);
    if (auto keysym = keysymCharacters().find(name); keysym != keysymCharacters().end()) {
        auto found = strokeTable().find(keysym->second);
        if (found == strokeTable().end()) return std::nullopt;
        return found->second;
    }
    if (auto key = keyNames().find(name); key != keyNames().end()) return Stroke{key->second, false};
    return std::nullopt;
}

const std::string& KeyboardText::keyNamesText() {
    static const std::string text =
        "ctrl, shift, alt (option), super (win, cmd), Return, Tab, Escape, BackSpace, Delete, Insert, Home, End, "
        "Page_Up, Page_Down, Up, Down, Left, Right, space, F1-F20, CapsLock, a letter, digit or punctuation (\"?\", "
        "\"minus\", \"plus\"), or a KeyboardEvent.code (KeyA, Numpad1, ContextMenu); + joins a chord's keys "
        "(\"ctrl+s\"), spaces separate chords (\"ctrl+a Delete\").";
    return text;
}

std::string KeyboardText::quoted(std::string_view text) {
    if (characterCount(text) > 40) return "\"" + firstCharacters(text, 40) + "\u2026\"";
    return "\"" + std::string(text) + "\"";
}

KeyboardText::TextStrokes KeyboardText::strokes(std::string_view text) {
    TextStrokes result;
    size_t at = 0;
    while (at < text.size()) {
        std::string character = firstCharacters(text.substr(at), 1);
        if (character.empty()) character = std::string(1, text[at]);  // not UTF-8: one byte at a time
        at += character.size();
        auto found = strokeTable().find(character);
        if (found != strokeTable().end()) {
            result.strokes.push_back(found->second);
        } else if (std::find(result.missing.begin(), result.missing.end(), character) == result.missing.end()) {
            result.missing.push_back(character);
        }
    }
    return result;
}

std::vector<VMControlKey> KeyboardText::chord(std::string_view chord) {
    std::vector<std::string> names;
    if (chord == "+") {
        names = {"+"};
    } else {
        size_t start = 0;
        while (true) {
            size_t plus = chord.find('+', start);
            names.emplace_back(chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
            if (plus == std::string_view::npos) break;
            start = plus + 1;
        }
        if (chord.size() >= 2 && chord.ends_with("++")) {
            names.resize(names.size() - 2);
            names.push_back("+");
        }
    }
    std::vector<VMControlKey> modifiers, others;
    bool needsShift = false;
    for (const auto& name : names) {
        if (name.empty()) {
            throw KeyboardTextError(quoted(chord) + " has a + with no key name next to it (the + key is \"plus\"). "
                                    "Key names: " + keyNamesText());
        }
        auto stroke = KeyboardText::stroke(name);
        if (!stroke) {
            throw KeyboardTextError("Unknown key " + quoted(name) + " in " + quoted(chord) + ". Key names: " +
                                    keyNamesText());
        }
        ((stroke->key.hid & 0xF8) == 0xE0 ? modifiers : others).push_back(stroke->key);
        needsShift = needsShift || stroke->shift;
    }
    std::vector<VMControlKey> keys = modifiers;
    keys.insert(keys.end(), others.begin(), others.end());
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = i + 1; j < keys.size(); ++j) {
            if (keys[i] == keys[j]) throw KeyboardTextError(quoted(chord) + " has " + keys[i].code + " twice.");
        }
    }
    bool hasShift = std::any_of(modifiers.begin(), modifiers.end(),
                                [](const VMControlKey& k) { return k.code == "ShiftLeft" || k.code == "ShiftRight"; });
    if (needsShift && !hasShift) modifiers.push_back(*VMControlKeys::key("ShiftLeft"));
    if (others.size() > 6) {
        throw KeyboardTextError(quoted(chord) + " has " + std::to_string(others.size()) +
                                " keys besides modifiers; a USB keyboard holds 6 down at most.");
    }
    if (modifiers.size() + others.size() > 8) {
        throw KeyboardTextError(quoted(chord) + " has " + std::to_string(modifiers.size() + others.size()) +
                                " keys; at most 8 go down together.");
    }
    keys = modifiers;
    keys.insert(keys.end(), others.begin(), others.end());
    return keys;
}

std::vector<std::vector<VMControlKey>> KeyboardText::chords(std::string_view text) {
    std::vector<std::vector<VMControlKey>> result;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) result.push_back(chord(piece));
        piece.clear();
    };
    int32_t at = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (at < static_cast<int32_t>(text.size())) {
        int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, static_cast<int32_t>(text.size()), c);
        if (c >= 0 && (u_isUWhiteSpace(c) || c == 0x85)) {
            flush();
        } else {
            piece.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
        }
    }
    flush();
    if (result.empty()) throw KeyboardTextError("No keys given. Key names: " + keyNamesText());
    return result;
}

}  // namespace brisel
