#pragma once
// The Mac-shortcut state of one keyboard input: which Mac chords become which guest chords, and what
// the Command keys (which the state owns) do in the guest. Values only: the caller sends the actions.
//
// A lone tap of an owned Command key reaches the guest as its logo key; Command with a key that no
// mapping takes reaches it as the logo key with that key; Command with a click becomes Control with
// the click ("click-Control").
#include "shared/input/ShortcutMapping.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

class MacShortcuts {
public:
    // One step for the guest keyboard: a press or a release of a Mac key code.
    struct Action {
        enum class Kind { press, release };
        Kind kind;
        uint16_t key;
        static Action press(uint16_t key) { return {Kind::press, key}; }
        static Action release(uint16_t key) { return {Kind::release, key}; }
        friend bool operator==(const Action&, const Action&) = default;
    };

    // The translation in effect.
    struct Setup {
        std::vector<ShortcutMapping> mappings;
        bool keepsRightCommand = true;
        friend bool operator==(const Setup&, const Setup&) = default;
    };

    // The owned Command key: up; held (its key code, and whether anything else happened meanwhile);
    // or sent to the guest as its logo key.
    struct CommandState {
        enum class Kind { up, held, windowsKey };
        Kind kind = Kind::up;
        uint16_t side = 55;
        bool used = false;
        friend bool operator==(const CommandState&, const CommandState&) = default;
    };

    // Mac key codes of the modifier keys.
    static constexpr uint16_t control = 59, rightControl = 62, shift = 56, rightShift = 60, option = 58,
                              rightOption = 61, command = 55, rightCommand = 54;

    MacShortcuts(std::vector<ShortcutMapping> mappings, bool keepsRightCommand);
    explicit MacShortcuts(const Setup& setup) : MacShortcuts(setup.mappings, setup.keepsRightCommand) {}

    const std::vector<ShortcutMapping>& mappings() const { return m_mappings; }
    bool keepsRightCommand() const { return m_keepsRightCommand; }
    const CommandState& commandState() const { return m_command; }
    bool clickControl() const { return m_clickControl; }

    struct KeyResult {
        std::vector<Action> actions;
        bool passesThrough = true;  // the key itself still goes to the guest
        friend bool operator==(const KeyResult&, const KeyResult&) = default;
    };
    // A key went down with `modifiers` (KeyChord::Modifiers bits) while the guest holds `held`.
    KeyResult keyDown(uint16_t key, const std::optional<std::string>& characters, uint8_t modifiers,
                      const std::set<uint16_t>& held);
    // A modifier key changed; answers whether the state took it, and the actions.
    std::pair<bool, std::vector<Action>> commandKeyChanged(uint16_t key, uint8_t modifiers);
    std::pair<bool, std::vector<Action>> flagsChanged(uint16_t key, uint8_t modifiers) {
        return commandKeyChanged(key, modifiers);
    }
    // A mouse button went down.
    std::vector<Action> click(uint8_t modifiers, const std::set<uint16_t>& held);
    std::vector<Action> mouseDown(uint8_t modifiers, const std::set<uint16_t>& held) { return click(modifiers, held); }
    // Lets go of what the state holds in the guest (focus lost).
    std::vector<Action> releaseHeld();
    std::vector<Action> reset() { return releaseHeld(); }
    // Whether a mapping takes this key equivalent away from the Mac. Changes nothing.
    bool takesKey(uint16_t key, const std::optional<std::string>& characters, uint8_t modifiers) const;

    // The modifier keys held after the actions' presses and releases of the eight modifier keys.
    static std::set<uint16_t> heldAfter(const std::vector<Action>& actions, std::set<uint16_t> held);
    static std::set<uint16_t> modifiersLeft(const std::vector<Action>& actions, const std::set<uint16_t>& held) {
        return heldAfter(actions, held);
    }

    // What the guest keyboard changes itself: a held Command that served something else (a scroll,
    // another button, a key equivalent the guest doesn't take) sends no tap when let go; the
    // click-Control it released; a new mapping list that keeps the rest of the state.
    void markCommandUsed() {
        if (m_command.kind == CommandState::Kind::held) m_command.used = true;
    }
    void clearClickControl() { m_clickControl = false; }
    void setMappings(std::vector<ShortcutMapping> mappings) { m_mappings = std::move(mappings); }

    // The built-in lists: Linux guests', and every other guest's.
    static const std::vector<ShortcutMapping>& defaultMappings(bool linuxGuest);

private:
    bool owns(uint16_t key) const { return key == command || (key == rightCommand && !m_keepsRightCommand); }
    const ShortcutMapping* match(uint16_t key, const std::optional<std::string>& characters, uint8_t modifiers) const;

    std::vector<ShortcutMapping> m_mappings;
    bool m_keepsRightCommand;
    CommandState m_command;
    bool m_clickControl = false;
};

}  // namespace brisel
