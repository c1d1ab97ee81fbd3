#include "machine/agents/KeyboardText.h"

#include "machine/agents/VMControlKeys.h"
#include "machine/agents/wire/JSONRPC.h"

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

}  // namespace brisel
