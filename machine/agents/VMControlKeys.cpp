#include "machine/agents/VMControlKeys.h"

#include <vector>

namespace brisel {

const std::map<std::string, VMControlKey>& VMControlKeys::byCode() {
    static const std::map<std::string, VMControlKey> table = [] {
        std::map<std::string, VMControlKey> keys;
        auto add = [&](std::string code, uint16_t mac, uint8_t hid) { keys[code] = VMControlKey{code, mac, hid}; };
        const uint16_t letters[] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
        for (int i = 0; i < 26; ++i) add(std::string("Key") + char('A' + i), letters[i], uint8_t(4 + i));
        const uint16_t digits[] = {18, 19, 20, 21, 23, 22, 26, 28, 25, 29};  // 1 … 9, then 0
        for (int i = 0; i < 10; ++i) add("Digit" + std::to_string((i + 1) % 10), digits[i], uint8_t(30 + i));
        const uint16_t functions[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (int i = 0; i < 12; ++i) add("F" + std::to_string(i + 1), functions[i], uint8_t(58 + i));
        const uint16_t moreFunctions[] = {105, 107, 113, 106, 64, 79, 80, 90};
        for (int i = 0; i < 8; ++i) add("F" + std::to_string(i + 13), moreFunctions[i], uint8_t(104 + i));
        const uint16_t keypad[] = {83, 84, 85, 86, 87, 88, 89, 91, 92, 82};
        for (int i = 0; i < 10; ++i) add("Numpad" + std::to_string((i + 1) % 10), keypad[i], uint8_t(89 + i));
        const struct { const char* code; uint16_t mac; uint8_t hid; } others[] = {
            {"Enter", 36, 0x28}, {"Escape", 53, 0x29}, {"Backspace", 51, 0x2A}, {"Tab", 48, 0x2B},
            {"Space", 49, 0x2C}, {"Minus", 27, 0x2D}, {"Equal", 24, 0x2E}, {"BracketLeft", 33, 0x2F},
            {"BracketRight", 30, 0x30}, {"Backslash", 42, 0x31}, {"Semicolon", 41, 0x33}, {"Quote", 39, 0x34},
            {"Backquote", 50, 0x35}, {"Comma", 43, 0x36}, {"Period", 47, 0x37}, {"Slash", 44, 0x38},
            {"CapsLock", 57, 0x39}, {"Insert", 114, 0x49}, {"Home", 115, 0x4A}, {"PageUp", 116, 0x4B},
            {"Delete", 117, 0x4C}, {"End", 119, 0x4D}, {"PageDown", 121, 0x4E}, {"ArrowRight", 124, 0x4F},
            {"ArrowLeft", 123, 0x50}, {"ArrowDown", 125, 0x51}, {"ArrowUp", 126, 0x52}, {"ControlLeft", 59, 0xE0},
            {"ShiftLeft", 56, 0xE1}, {"AltLeft", 58, 0xE2}, {"MetaLeft", 55, 0xE3}, {"ControlRight", 62, 0xE4},
            {"ShiftRight", 60, 0xE5}, {"AltRight", 61, 0xE6}, {"MetaRight", 54, 0xE7}, {"IntlBackslash", 10, 0x64},
            {"IntlRo", 94, 0x87}, {"IntlYen", 93, 0x89}, {"NumpadDivide", 75, 0x54}, {"NumpadMultiply", 67, 0x55},
            {"NumpadSubtract", 78, 0x56}, {"NumpadAdd", 69, 0x57}, {"NumpadEnter", 76, 0x58},
            {"NumpadDecimal", 65, 0x63}, {"NumpadEqual", 81, 0x67}, {"ContextMenu", 110, 0x65},
        };
        for (const auto& other : others) add(other.code, other.mac, other.hid);
        return keys;
    }();
    return table;
}

std::optional<VMControlKey> VMControlKeys::key(const std::string& code) {
    auto found = byCode().find(code);
    if (found == byCode().end()) return std::nullopt;
    return found->second;
}

const std::set<std::string>& VMControlKeys::undeliverableOnLinux() {
    static const std::set<std::string> codes = {"Insert", "ContextMenu", "IntlRo", "IntlYen"};
    return codes;
}

}  // namespace brisel
