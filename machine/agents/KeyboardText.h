#pragma once
// Key names and characters as agents write them, turned into key strokes of a US keyboard.
#include "machine/agents/VMControlKey.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// A chord or key name an agent wrote that names no key; the message says what to write instead.
class KeyboardTextError : public std::runtime_error {
public:
    explicit KeyboardTextError(const std::string& message) : std::runtime_error(message) {}
};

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

    struct TextStrokes {
        std::vector<Stroke> strokes;
        std::vector<std::string> missing;  // characters without a stroke, each once, in order
    };
    static TextStrokes strokes(std::string_view text);
    // "ctrl+shift+t": the keys in press order, modifiers first. KeyboardTextError.
    static std::vector<VMControlKey> chord(std::string_view chord);
    // Chords separated by white space. KeyboardTextError for the first that fails.
    static std::vector<std::vector<VMControlKey>> chords(std::string_view text);
    // The text in double quotes, cut after 40 characters with "…".
    static std::string quoted(std::string_view text);
    // "ctrl, shift, alt (option), …": the names agents may use.
    static const std::string& keyNamesText();
};

}  // namespace brisel
