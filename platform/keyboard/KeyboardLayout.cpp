#include "platform/keyboard/KeyboardLayout.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace brisel {

namespace {

// Mac virtual key codes of the keys that type characters, with the Linux input key code at the same
// place on the keyboard.
constexpr std::array<std::pair<uint16_t, uint16_t>, 49> macToEvdev{{
    {0, 30},  {1, 31},  {2, 32},  {3, 33},  {4, 35},  {5, 34},  {6, 44},  {7, 45},  {8, 46},  {9, 47},
    {10, 86}, {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {18, 2},  {19, 3},
    {20, 4},  {21, 5},  {22, 7},  {23, 6},  {24, 13}, {25, 10}, {26, 8},  {27, 12}, {28, 9},  {29, 11},
    {30, 27}, {31, 24}, {32, 22}, {33, 26}, {34, 23}, {35, 25}, {37, 38}, {38, 36}, {39, 40}, {40, 37},
    {41, 39}, {42, 43}, {43, 51}, {44, 53}, {45, 49}, {46, 50}, {47, 52}, {50, 41}, {49, 57},
}};

// Lower-cases ASCII letters; other text is compared as it is.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

// KEY=value lines of /etc/default/keyboard.
std::map<std::string, std::string> systemKeyboardSetting() {
    std::map<std::string, std::string> values;
    std::ifstream in("/etc/default/keyboard");
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (equals == std::string::npos || line.starts_with("#")) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

}  // namespace

struct KeyboardLayout::Keymap {
    std::map<uint16_t, std::string> characters;  // Mac key code → text
};

KeyboardLayout::~KeyboardLayout() = default;

std::shared_ptr<const KeyboardLayout> KeyboardLayout::named(const std::string& layout, const std::string& variant) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return nullptr;
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.empty() ? nullptr : variant.c_str(), nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    xkb_state* state = xkb_state_new(keymap);
    std::shared_ptr<KeyboardLayout> result(new KeyboardLayout);
    result->m_layout = variant.empty() ? layout : layout + "(" + variant + ")";
    result->m_keymap = std::make_unique<Keymap>();
    for (const auto& [mac, evdev] : macToEvdev) {
        char text[16] = {};
        int length = xkb_state_key_get_utf8(state, xkb_keycode_t(evdev + 8), text, sizeof text);
        if (length <= 0 || size_t(length) >= sizeof text) continue;
        const unsigned char first = static_cast<unsigned char>(text[0]);
        if (first < 0x20 || first == 0x7f) continue;  // control characters type nothing printable
        result->m_keymap->characters[mac] = std::string(text, size_t(length));
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return result;
}

std::shared_ptr<const KeyboardLayout> KeyboardLayout::current() {
    static std::shared_ptr<const KeyboardLayout> layout = [] {
        std::string name, variant;
        if (const char* value = std::getenv("XKB_DEFAULT_LAYOUT"); value && *value) {
            name = value;
            if (const char* v = std::getenv("XKB_DEFAULT_VARIANT")) variant = v;
        } else {
            auto setting = systemKeyboardSetting();
            name = setting["XKBLAYOUT"];
            variant = setting["XKBVARIANT"];
        }
        // Several layouts: the first is the one typed with.
        if (auto comma = name.find(','); comma != std::string::npos) name = name.substr(0, comma);
        if (auto comma = variant.find(','); comma != std::string::npos) variant = variant.substr(0, comma);
        std::shared_ptr<const KeyboardLayout> chosen = name.empty() ? nullptr : named(name, variant);
        return chosen ? chosen : named("us");
    }();
    return layout;
}

std::optional<std::string> KeyboardLayout::character(uint16_t macKeyCode) const {
    auto it = m_keymap->characters.find(macKeyCode);
    if (it == m_keymap->characters.end()) return std::nullopt;
    return it->second;
}

std::optional<uint16_t> KeyboardLayout::keyCode(std::string_view character) const {
    const std::string wanted = lower(character);
    for (const auto& [mac, text] : m_keymap->characters)
        if (lower(text) == wanted) return mac;
    return std::nullopt;
}

}  // namespace brisel
