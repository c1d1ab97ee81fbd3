#include "machine/agents/GuestKeyboard.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Event = GuestKeyboard::Event;

class Keyboard : public ::testing::Test {
protected:
    std::vector<std::string> sent;
    GuestKeyboard keyboard{[this](uint16_t key, bool down) { sent.push_back(std::to_string(key) + (down ? "v" : "^")); }};
    static Event key(uint16_t code, std::set<uint16_t> modifiers = {}, std::optional<std::string> characters = {},
                     bool repeat = false) {
        return Event{code, std::move(modifiers), std::move(characters), repeat};
    }
};

TEST_F(Keyboard, ShortcutsOffKeysAndRepeats) {
    keyboard.keyDown(key(0, {}, "a"));
    keyboard.keyDown(key(0, {}, "a", true));
    keyboard.keyUp(key(0));
    EXPECT_EQ(sent, (std::vector<std::string>{"0v", "0^"}));
}

TEST_F(Keyboard, CommandChordGoesUpAtOnce) {
    keyboard.keyDown(key(8, {55}, "c"));
    keyboard.keyUp(key(8, {55}));
    EXPECT_EQ(sent, (std::vector<std::string>{"55v", "8v", "8^"}));
}

TEST_F(Keyboard, ShiftBeforeTheKeyAndReleaseAll) {
    keyboard.keyDown(key(0, {56}, "a"));
    keyboard.keyDown(key(11, {56}, "b"));
    sent.clear();
    keyboard.releaseAll();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(keyboard.keysDown().empty());
}

TEST_F(Keyboard, TurningShortcutsOnReleasesAHeldCommand) {
    keyboard.flagsChanged(key(55, {55}));
    EXPECT_EQ(sent, (std::vector<std::string>{"55v"}));
    keyboard.setShortcuts(MacShortcuts::defaultMappings(false), true);
    EXPECT_EQ(sent.back(), "55^");
    EXPECT_FALSE(keyboard.keysDown().count(55));
    // The right Command key stays the guest's while keepsRightCommand is on.
    keyboard.flagsChanged(key(54, {54}));
    EXPECT_EQ(sent.back(), "54v");
}

TEST_F(Keyboard, QuitNeverGoesToTheGuest) {
    keyboard.setShortcuts(MacShortcuts::defaultMappings(false), true);
    EXPECT_FALSE(keyboard.takesShortcut(key(12, {55}, "q")));
    EXPECT_FALSE(GuestKeyboard::isModifierKeyDown(57, key(57)).has_value());  // Caps Lock is no modifier here
    EXPECT_EQ(GuestKeyboard::isModifierKeyDown(62, key(62, {62})), true);
}

}  // namespace
}  // namespace brisel
