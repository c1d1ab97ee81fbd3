#include "shared/input/MacShortcuts.h"

#include <algorithm>
#include <array>

namespace brisel {

namespace {

using Modifiers = KeyChord::Modifiers;

struct ModifierPair {
    uint8_t flag;
    uint16_t left, right;
};
// The guest chord's modifiers in the order they are pressed.
constexpr std::array<ModifierPair, 4> pairs{{{Modifiers::control, MacShortcuts::control, MacShortcuts::rightControl},
                                             {Modifiers::option, MacShortcuts::option, MacShortcuts::rightOption},
                                             {Modifiers::shift, MacShortcuts::shift, MacShortcuts::rightShift},
                                             {Modifiers::command, MacShortcuts::command, MacShortcuts::rightCommand}}};

constexpr std::array<uint16_t, 8> modifierKeys{59, 62, 56, 60, 58, 61, 55, 54};

}  // namespace

MacShortcuts::MacShortcuts(std::vector<ShortcutMapping> mappings, bool keepsRightCommand)
    : m_mappings(std::move(mappings)), m_keepsRightCommand(keepsRightCommand) {}

const ShortcutMapping* MacShortcuts::match(uint16_t key, const std::optional<std::string>& characters,
                                           uint8_t modifiers) const {
    for (const ShortcutMapping& mapping : m_mappings) {
        if (mapping.mac.modifiers.rawValue != modifiers) continue;
        // The character the key types names it on any layout; the key code where there is none.
        const bool same = mapping.mac.character && characters ? *mapping.mac.character == *characters
                                                              : mapping.mac.key == key;
        if (same) return &mapping;
    }
    return nullptr;
}

MacShortcuts::KeyResult MacShortcuts::keyDown(uint16_t key, const std::optional<std::string>& characters,
                                              uint8_t modifiers, const std::set<uint16_t>& held) {
    if (const ShortcutMapping* mapping = match(key, characters, modifiers)) {
        KeyResult result{{}, false};
        std::vector<uint16_t> pressedForChord;
        const Modifiers wanted = mapping->guest.modifiers;
        for (const ModifierPair& pair : pairs) {
            const bool leftHeld = held.contains(pair.left), rightHeld = held.contains(pair.right);
            if (wanted.contains(pair.flag)) {
                if (!leftHeld && !rightHeld) {
                    result.actions.push_back(Action::press(pair.left));
                    pressedForChord.push_back(pair.left);
                }
            } else {
                // A modifier the guest chord lacks is let go (and stays up until the Mac's goes up).
                if (leftHeld) result.actions.push_back(Action::release(pair.left));
                if (rightHeld) result.actions.push_back(Action::release(pair.right));
            }
        }
        result.actions.push_back(Action::press(mapping->guest.key));
        result.actions.push_back(Action::release(mapping->guest.key));
        for (auto it = pressedForChord.rbegin(); it != pressedForChord.rend(); ++it)
            result.actions.push_back(Action::release(*it));
        if (m_command.kind == CommandState::Kind::held) m_command.used = true;
        return result;
    }
    KeyResult result;
    if ((modifiers & Modifiers::command) && m_command.kind == CommandState::Kind::held) {
        // The guest sees its logo key with the key.
        m_command.kind = CommandState::Kind::windowsKey;
        result.actions.push_back(Action::press(m_command.side));
    }
    return result;
}

std::pair<bool, std::vector<MacShortcuts::Action>> MacShortcuts::commandKeyChanged(uint16_t key, uint8_t modifiers) {
    std::vector<Action> actions;
    if (!owns(key)) {
        if (m_command.kind == CommandState::Kind::held) m_command.used = true;
        if (key == control) m_clickControl = false;
        return {false, actions};
    }
    if (modifiers & Modifiers::command) {
        if (m_command.kind == CommandState::Kind::up) {
            m_command = {CommandState::Kind::held, key, (modifiers & ~Modifiers::command) != 0};
        }
        return {true, actions};
    }
    if (m_clickControl) {
        actions.push_back(Action::release(control));
        m_clickControl = false;
    }
    if (m_command.kind == CommandState::Kind::held && !m_command.used) {
        actions.push_back(Action::press(m_command.side));  // a lone tap: the guest's logo key
        actions.push_back(Action::release(m_command.side));
    } else if (m_command.kind == CommandState::Kind::windowsKey) {
        actions.push_back(Action::release(m_command.side));
    }
    m_command = {};
    return {true, actions};
}

std::vector<MacShortcuts::Action> MacShortcuts::click(uint8_t modifiers, const std::set<uint16_t>& held) {
    std::vector<Action> actions;
    if (modifiers & Modifiers::command) {
        if (m_command.kind == CommandState::Kind::windowsKey) return actions;
        const uint16_t side = m_command.kind == CommandState::Kind::up ? command : m_command.side;
        m_command = {CommandState::Kind::held, side, true};
        if (!m_clickControl && !held.contains(control)) {
            m_clickControl = true;
            actions.push_back(Action::press(control));
        }
        return actions;
    }
    if (m_clickControl) {
        actions.push_back(Action::release(control));
        m_clickControl = false;
    }
    if (m_command.kind == CommandState::Kind::windowsKey) actions.push_back(Action::release(m_command.side));
    m_command = {};
    return actions;
}

std::vector<MacShortcuts::Action> MacShortcuts::releaseHeld() {
    std::vector<Action> actions;
    if (m_command.kind == CommandState::Kind::windowsKey) actions.push_back(Action::release(m_command.side));
    if (m_clickControl) actions.push_back(Action::release(control));
    m_command = {};
    m_clickControl = false;
    return actions;
}

bool MacShortcuts::takesKey(uint16_t key, const std::optional<std::string>& characters, uint8_t modifiers) const {
    return match(key, characters, modifiers) != nullptr;
}

std::set<uint16_t> MacShortcuts::heldAfter(const std::vector<Action>& actions, std::set<uint16_t> held) {
    for (const Action& action : actions) {
        if (std::find(modifierKeys.begin(), modifierKeys.end(), action.key) == modifierKeys.end()) continue;
        if (action.kind == Action::Kind::press)
            held.insert(action.key);
        else
            held.erase(action.key);
    }
    return held;
}

const std::vector<ShortcutMapping>& MacShortcuts::defaultMappings(bool linuxGuest) {
    return linuxGuest ? ShortcutMapping::linuxDefaults() : ShortcutMapping::windowsDefaults();
}

}  // namespace brisel
