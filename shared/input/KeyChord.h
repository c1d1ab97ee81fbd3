#pragma once
// One key with modifiers, by the Mac's virtual key code, as the machine windows and the shortcut
// settings store it. For a guest, option stands for Alt and command for the guest's logo key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct KeyChord {
    // A set stored in 8 bits.
    struct Modifiers {
        static constexpr uint8_t control = 1, option = 2, shift = 4, command = 8;
        uint8_t rawValue = 0;
        bool contains(uint8_t flag) const { return (rawValue & flag) == flag; }
        friend bool operator==(const Modifiers&, const Modifiers&) = default;
    };

    uint16_t key = 0;
    // The key's characters without modifiers, in lower case; none for keys that type nothing.
    std::optional<std::string> character;
    Modifiers modifiers;
    // Keys of the stored object this version does not know, as a compact JSON object ("" for none):
    // kept so that a read and a write lose nothing.
    std::string otherKeys;

    // Equal when key, character and modifiers are.
    friend bool operator==(const KeyChord& a, const KeyChord& b) {
        return a.key == b.key && a.character == b.character && a.modifiers == b.modifiers;
    }

    // JSON {"key", "character", "modifiers"} (and the other keys). decode throws JSONRecord::Failure
    // or FoundationError when a known key has the wrong type or range.
    std::string encode() const;
    static KeyChord decode(std::string_view json);
};

}  // namespace brisel
