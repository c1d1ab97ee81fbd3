#pragma once
// The user's own keyboard into the guest, as the screen views use it: keys the guest holds because of
// it are tracked so that nothing stays down, modifiers are kept in line with the host's, and the Mac
// shortcuts (when on) turn host chords into guest chords. Main thread only.
#include "shared/input/MacShortcuts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel {

class GuestKeyboard {
public:
    // One host key event: its Mac key code, which modifier keys (Mac key codes, left and right apart)
    // are down with it, the characters it types without modifiers in lower case, and whether it is an
    // auto-repeat.
    struct Event {
        uint16_t keyCode = 0;
        std::set<uint16_t> modifiersDown;
        std::optional<std::string> characters;
        bool isRepeat = false;
    };

    explicit GuestKeyboard(std::function<void(uint16_t key, bool down)> key);

    void setShortcuts(std::optional<std::vector<ShortcutMapping>> mappings, bool keepsRightCommand);
    void keyDown(const Event& event);
    void keyUp(const Event& event);
    void flagsChanged(const Event& event);
    void mouseDown(const Event& event);
    void pointerEvent(const Event& event, bool scroll);
    void markCommandUsed();
    bool takesShortcut(const Event& event) const;
    void releaseAll();
    void syncModifiers(const Event& event, bool force);

    const std::set<uint16_t>& keysDown() const { return m_keysDown; }
    const std::set<uint16_t>& lifted() const { return m_lifted; }
    const std::optional<MacShortcuts>& shortcuts() const { return m_shortcuts; }

    // Whether that very modifier key is down with the event; none for a key that is no modifier (Caps
    // Lock included).
    static std::optional<bool> isModifierKeyDown(uint16_t key, const Event& event);

private:
    uint8_t modifierMask(const Event& event) const;
    std::set<uint16_t> guestModifiers() const;
    void send(const std::vector<MacShortcuts::Action>& actions);
    bool ownedCommand(uint16_t key) const;

    std::set<uint16_t> m_keysDown;
    std::set<uint16_t> m_lifted;
    std::optional<MacShortcuts> m_shortcuts;
    std::function<void(uint16_t, bool)> m_key;
};

}  // namespace brisel
