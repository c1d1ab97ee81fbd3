#include "machine/agents/GuestKeyboard.h"

#include "shared/input/KeyChord.h"

namespace brisel {

namespace {

// The modifier keys, in the order they are brought in line.
constexpr uint16_t modifierOrder[] = {59, 62, 56, 60, 58, 61, 55, 54};

}  // namespace

GuestKeyboard::GuestKeyboard(std::function<void(uint16_t, bool)> key) : m_key(std::move(key)) {}

std::optional<bool> GuestKeyboard::isModifierKeyDown(uint16_t key, const Event& event) {
    for (uint16_t modifier : modifierOrder) {
        if (modifier == key) return event.modifiersDown.count(key) > 0;
    }
    return std::nullopt;
}

bool GuestKeyboard::ownedCommand(uint16_t key) const {
    if (!m_shortcuts) return false;
    return key == MacShortcuts::command || (key == MacShortcuts::rightCommand && !m_shortcuts->keepsRightCommand());
}

uint8_t GuestKeyboard::modifierMask(const Event& event) const {
    using M = KeyChord::Modifiers;
    auto down = [&](uint16_t key) { return event.modifiersDown.count(key) > 0; };
    uint8_t mask = 0;
    if (down(59) || down(62)) mask |= M::control;
    if (down(58) || down(61)) mask |= M::option;
    if (down(56) || down(60)) mask |= M::shift;
    bool keepsRight = m_shortcuts && m_shortcuts->keepsRightCommand();
    if (down(55) || (!keepsRight && down(54))) mask |= M::command;
    return mask;
}

std::set<uint16_t> GuestKeyboard::guestModifiers() const {
    std::set<uint16_t> held;
    for (uint16_t modifier : modifierOrder) {
        if (m_keysDown.count(modifier)) held.insert(modifier);
    }
    return held;
}

void GuestKeyboard::send(const std::vector<MacShortcuts::Action>& actions) {
    for (const auto& action : actions) m_key(action.key, action.kind == MacShortcuts::Action::Kind::press);
}

void GuestKeyboard::syncModifiers(const Event& event, bool force) {
    for (uint16_t key : modifierOrder) {
        if (ownedCommand(key)) continue;
        auto down = isModifierKeyDown(key, event);
        if (!down) continue;
        if (!*down || force) m_lifted.erase(key);
        if (*down && !force && m_lifted.count(key)) continue;
        if (*down && !m_keysDown.count(key)) {
            m_keysDown.insert(key);
            m_key(key, true);
        } else if (!*down && m_keysDown.count(key)) {
            m_keysDown.erase(key);
            m_key(key, false);
        }
    }
}

void GuestKeyboard::keyDown(const Event& event) {
    if (m_shortcuts) {
        syncModifiers(event, false);
        std::set<uint16_t> held = guestModifiers();
        auto result = m_shortcuts->keyDown(event.keyCode, event.characters, modifierMask(event), held);
        send(result.actions);
        if (!result.passesThrough) {
            std::set<uint16_t> left = MacShortcuts::modifiersLeft(result.actions, held);
            for (uint16_t key : held) {
                if (left.count(key)) continue;
                m_keysDown.erase(key);
                m_lifted.insert(key);
            }
            return;
        }
    }
    if (event.isRepeat) return;
    syncModifiers(event, true);
    m_keysDown.insert(event.keyCode);
    m_key(event.keyCode, true);
    // With Command held the host sends no key-up: the key goes up in the guest at once.
    if (event.modifiersDown.count(55) || event.modifiersDown.count(54)) {
        m_keysDown.erase(event.keyCode);
        m_key(event.keyCode, false);
    }
}

void GuestKeyboard::keyUp(const Event& event) {
    if (!m_keysDown.erase(event.keyCode)) return;
    m_key(event.keyCode, false);
}

void GuestKeyboard::flagsChanged(const Event& event) {
    if (m_shortcuts) send(m_shortcuts->flagsChanged(event.keyCode, modifierMask(event)).second);
    syncModifiers(event, false);
}

void GuestKeyboard::mouseDown(const Event& event) {
    syncModifiers(event, true);
    if (m_shortcuts) send(m_shortcuts->mouseDown(modifierMask(event), guestModifiers()));
}

void GuestKeyboard::pointerEvent(const Event& event, bool scroll) {
    if (m_shortcuts) {
        markCommandUsed();
        if (scroll && m_shortcuts->clickControl()) {
            m_shortcuts->clearClickControl();
            m_key(59, false);
        }
    }
    if (!m_lifted.empty()) syncModifiers(event, true);
}

void GuestKeyboard::markCommandUsed() {
    if (m_shortcuts) m_shortcuts->markCommandUsed();
}

bool GuestKeyboard::takesShortcut(const Event& event) const {
    if (!m_shortcuts) return false;
    if (event.characters == std::optional<std::string>("q")) return false;  // Command-Q always reaches the Mac
    return m_shortcuts->takesKey(event.keyCode, event.characters, modifierMask(event));
}

void GuestKeyboard::setShortcuts(std::optional<std::vector<ShortcutMapping>> mappings, bool keepsRightCommand) {
    if (mappings && m_shortcuts && m_shortcuts->mappings() == *mappings &&
        m_shortcuts->keepsRightCommand() == keepsRightCommand) {
        return;
    }
    if (mappings && m_shortcuts && m_shortcuts->keepsRightCommand() == keepsRightCommand) {
        m_shortcuts->setMappings(*mappings);
        return;
    }
    if (!mappings && !m_shortcuts) return;
    if (m_shortcuts) send(m_shortcuts->reset());
    if (mappings) {
        m_shortcuts.emplace(*mappings, keepsRightCommand);
    } else {
        m_shortcuts.reset();
    }
    m_lifted.clear();
    if (m_shortcuts) {
        for (uint16_t key : {MacShortcuts::command, MacShortcuts::rightCommand}) {
            if (ownedCommand(key) && m_keysDown.erase(key)) m_key(key, false);
        }
    }
}

void GuestKeyboard::releaseAll() {
    for (uint16_t key : m_keysDown) m_key(key, false);
    m_keysDown.clear();
    m_lifted.clear();
    if (m_shortcuts) send(m_shortcuts->reset());
}

}  // namespace brisel
