#pragma once
// Key names and characters as agents write them, turned into key strokes of a US keyboard.
#include "machine/agents/VMControlKey.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct KeyboardText {
    struct Stroke {
        VMControlKey key;
        bool shift = false;
        bool operator==(const Stroke&) const = default;
    };

    // 99 characters (whole characters, UTF-8) typed on a US layout.
    static const std::map<std::string, Stroke>& strokeTable();
    // Lower-case codes and aliases.
    static const std::map<std::string, VMControlKey>& keyNames();
    // X keysym names of shifted punctuation.
    static const std::map<std::string, std::string>& keysymCharacters();

    static std::optional<Stroke> stroke(std::string_view keyName);
};

}  // namespace brisel
