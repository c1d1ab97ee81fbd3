#include "shared/input/KeyLayout.h"
#include "shared/input/MacShortcuts.h"
#include "shared/input/ShortcutMapping.h"

#include "platform/keyboard/KeyboardLayout.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Action = MacShortcuts::Action;
using Kind = MacShortcuts::CommandState::Kind;
constexpr uint8_t ctrl = KeyChord::Modifiers::control, alt = KeyChord::Modifiers::option,
                  shift = KeyChord::Modifiers::shift, cmd = KeyChord::Modifiers::command;
Action press(uint16_t key) { return Action::press(key); }
Action release(uint16_t key) { return Action::release(key); }

KeyChord makeChord(uint16_t key, std::optional<std::string> character, uint8_t modifiers) {
    KeyChord chord;
    chord.key = key;
    chord.character = std::move(character);
    chord.modifiers.rawValue = modifiers;
    return chord;
}

TEST(ShortcutDefaults, SizesOrderAndFixedIds) {
    const auto& windows = ShortcutMapping::windowsDefaults();
    const auto& linux = ShortcutMapping::linuxDefaults();
    ASSERT_EQ(windows.size(), 22u);
    ASSERT_EQ(linux.size(), 21u);
    const char* order = "acvxzsfnoptwlbiukg=-0";
    for (size_t i = 0, w = 0; i < linux.size(); ++i, ++w) {
        if (w == 5) ++w;  // ⌘⇧Z sits sixth on Windows
        EXPECT_EQ(linux[i].mac.character, std::string(1, order[i]));
        EXPECT_EQ(linux[i].mac.modifiers.rawValue, cmd);
        EXPECT_EQ(linux[i].guest.modifiers.rawValue, ctrl);
        EXPECT_EQ(linux[i].guest.key, linux[i].mac.key);
        EXPECT_EQ(windows[w].mac, linux[i].mac);
    }
    EXPECT_EQ(windows[5].mac, makeChord(6, "z", cmd | shift));
    EXPECT_EQ(windows[5].guest, makeChord(16, "y", ctrl));
    // Made once, with the same ids every time.
    EXPECT_EQ(&ShortcutMapping::windowsDefaults(), &windows);
    EXPECT_EQ(windows[0].id.string(), "8C5E7A10-1B2D-4000-8000-000000000100");
    EXPECT_FALSE(ShortcutMapping::sameMappings(windows, linux));
    auto renumbered = linux;
    for (auto& mapping : renumbered) mapping.id = UUID::random();
    EXPECT_TRUE(ShortcutMapping::sameMappings(renumbered, linux));
    EXPECT_EQ(&MacShortcuts::defaultMappings(true), &linux);
}

TEST(ShortcutCoding, ConfigRoundTripsKeepUnknownKeysAndBadElements) {
    const std::string stored =
        R"([{"guest":{"key":8,"modifiers":1,"tint":"red"},"id":"8C5E7A10-1B2D-4000-8000-000000000101",)"
        R"("mac":{"character":"c","key":8,"modifiers":8},"note":"mine"},{"id":"broken"},{"future":true}])";
    auto list = decodeShortcutList(stored);
    ASSERT_EQ(list.size(), 3u);
    ASSERT_TRUE(list[0].mapping);
    EXPECT_EQ(list[0].mapping->guest, makeChord(8, std::nullopt, ctrl));
    EXPECT_FALSE(list[1].mapping);
    EXPECT_EQ(encodeShortcutList(list), stored);  // compact, sorted keys: byte for byte

    EXPECT_THROW(KeyChord::decode(R"({"key":70000,"modifiers":0})"), std::exception);
    EXPECT_THROW(KeyChord::decode(R"({"key":1,"modifiers":256})"), std::exception);
    EXPECT_THROW(KeyChord::decode(R"({"key":1.5,"modifiers":0})"), std::exception);
    EXPECT_THROW(KeyChord::decode(R"({"key":1,"modifiers":0,"character":3})"), std::exception);
    EXPECT_THROW(decodeShortcutList("{}"), std::exception);
}

TEST(MacShortcuts, KeysChordsAndTheCommandKey) {
    MacShortcuts shortcuts(ShortcutMapping::windowsDefaults(), true);
    // ⌘ goes down: held, nothing sent yet.
    EXPECT_EQ(shortcuts.commandKeyChanged(55, cmd), (std::pair<bool, std::vector<Action>>{true, {}}));
    EXPECT_EQ(shortcuts.commandState().kind, Kind::held);
    // ⌘C through the mapping: Control pressed for the chord and let go again.
    auto copy = shortcuts.keyDown(8, "c", cmd, {});
    EXPECT_EQ(copy, (MacShortcuts::KeyResult{{press(59), press(8), release(8), release(59)}, false}));
    EXPECT_TRUE(shortcuts.commandState().used);
    // ⌘ up after use: no logo key.
    EXPECT_EQ(shortcuts.commandKeyChanged(55, 0).second, std::vector<Action>{});

    // A lone tap: the guest's logo key.
    shortcuts.commandKeyChanged(55, cmd);
    EXPECT_EQ(shortcuts.commandKeyChanged(55, 0).second, (std::vector<Action>{press(55), release(55)}));

    // ⌘ with a key no mapping takes: the logo key with the key, released when ⌘ goes up.
    shortcuts.commandKeyChanged(55, cmd);
    EXPECT_EQ(shortcuts.keyDown(14, "e", cmd, {}), (MacShortcuts::KeyResult{{press(55)}, true}));
    EXPECT_EQ(shortcuts.commandState().kind, Kind::windowsKey);
    EXPECT_EQ(shortcuts.commandKeyChanged(55, 0).second, std::vector<Action>{release(55)});

    // ⌘⇧Z → Ctrl+Y: Shift the guest holds is let go, Control pressed.
    shortcuts.commandKeyChanged(55, cmd | shift);
    EXPECT_TRUE(shortcuts.commandState().used);  // another modifier was down
    auto redo = shortcuts.keyDown(6, "z", cmd | shift, {56});
    EXPECT_EQ(redo.actions, (std::vector<Action>{press(59), release(56), press(16), release(16), release(59)}));
    EXPECT_EQ(MacShortcuts::heldAfter(redo.actions, {56, 58}), (std::set<uint16_t>{58}));
    // The mapping matches by character, whatever key types it.
    MacShortcuts other(ShortcutMapping::windowsDefaults(), true);
    EXPECT_FALSE(other.keyDown(16, "z", cmd, {}).passesThrough);  // German Z sits on the US Y key

    // The right ⌘ is the guest's when keepsRightCommand is on.
    EXPECT_FALSE(shortcuts.commandKeyChanged(54, cmd).first);
    MacShortcuts both(ShortcutMapping::linuxDefaults(), false);
    EXPECT_TRUE(both.commandKeyChanged(54, cmd).first);
    EXPECT_EQ(both.commandKeyChanged(54, 0).second, (std::vector<Action>{press(54), release(54)}));
    EXPECT_TRUE(both.takesKey(8, "c", cmd));
    EXPECT_FALSE(both.takesKey(8, "c", ctrl));
}

TEST(MacShortcuts, ClickControlDanceAndRelease) {
    MacShortcuts shortcuts({}, true);
    // ⌘-click: Control pressed once, the command held and used.
    EXPECT_EQ(shortcuts.click(cmd, {}), std::vector<Action>{press(59)});
    EXPECT_TRUE(shortcuts.clickControl());
    EXPECT_EQ(shortcuts.commandState(), (MacShortcuts::CommandState{Kind::held, 55, true}));
    EXPECT_EQ(shortcuts.click(cmd, {59}), std::vector<Action>{});  // held already
    // ⌘ up: Control released, no logo key (it was used).
    EXPECT_EQ(shortcuts.commandKeyChanged(55, 0).second, std::vector<Action>{release(59)});
    EXPECT_FALSE(shortcuts.clickControl());

    // A click while the guest holds Control: no second press.
    EXPECT_EQ(shortcuts.click(cmd, {59}), std::vector<Action>{});
    EXPECT_FALSE(shortcuts.clickControl());
    // A plain click ends it all.
    shortcuts.click(cmd, {});
    EXPECT_EQ(shortcuts.click(0, {}), std::vector<Action>{release(59)});
    EXPECT_EQ(shortcuts.commandState().kind, Kind::up);

    // releaseHeld: the logo key, then Control.
    shortcuts.commandKeyChanged(55, cmd);
    shortcuts.keyDown(14, "e", cmd, {});
    EXPECT_EQ(shortcuts.click(cmd, {}), std::vector<Action>{});  // nothing while the logo key is down
    EXPECT_EQ(shortcuts.releaseHeld(), std::vector<Action>{release(55)});
    shortcuts.click(cmd, {});
    EXPECT_EQ(shortcuts.reset(), std::vector<Action>{release(59)});
    EXPECT_EQ(shortcuts.commandState().kind, Kind::up);
    // Control going up on the Mac clears the click-Control.
    shortcuts.click(cmd, {});
    EXPECT_FALSE(shortcuts.commandKeyChanged(59, cmd).first);
    EXPECT_FALSE(shortcuts.clickControl());

    EXPECT_EQ(MacShortcuts::heldAfter({press(58), release(59), press(8)}, {59, 56}), (std::set<uint16_t>{56, 58}));
}

TEST(KeyLayout, TitlesOnBothSides) {
    const struct {
        KeyChord chord;
        const char* mac;
        const char* windows;
        const char* linux;
    } cases[] = {
        {makeChord(8, "c", cmd), "⌘C", "Win+C", "Super+C"},
        {makeChord(6, "z", cmd | shift), "⇧⌘Z", "Win+Shift+Z", "Super+Shift+Z"},
        {makeChord(115, std::nullopt, ctrl | alt), "⌃⌥↖", "Ctrl+Alt+Home", "Ctrl+Alt+Home"},
        {makeChord(121, std::nullopt, 0), "⇟", "Page Down", "Page Down"},
        {makeChord(96, std::nullopt, shift), "⇧F5", "Shift+F5", "Shift+F5"},
        {makeChord(49, " ", ctrl), "⌃Space", "Ctrl+Space", "Ctrl+Space"},
        {makeChord(27, "ß", 0), "ß", "ß", "ß"},  // upper case would change its length
        {makeChord(200, std::nullopt, 0), "#200", "#200", "#200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(KeyLayout::modifierTitles(c.chord.modifiers) + KeyLayout::keyTitle(c.chord), c.mac);
        EXPECT_EQ(KeyLayout::windowsTitle(c.chord), c.windows);
        EXPECT_EQ(KeyLayout::superTitle(c.chord), c.linux);
    }
    EXPECT_EQ(KeyLayout::modifierTitles({ctrl | alt | shift | cmd}), "⌃⌥⇧⌘");
    EXPECT_EQ(KeyLayout::guestModifierNames("Win", {ctrl | cmd}), "Win+Ctrl");
}

TEST(KeyLayout, ChordFromTextOnTwoLayouts) {
    auto us = KeyboardLayout::named("us");
    auto german = KeyboardLayout::named("de");
    ASSERT_TRUE(us && german);
    const struct {
        const char* text;
        std::optional<KeyChord> onUS;
        std::optional<KeyChord> onGerman;
    } cases[] = {
        {"Ctrl+Y", makeChord(16, "y", ctrl), makeChord(6, "y", ctrl)},  // Y sits where the US Z is
        {"⌘Z", makeChord(6, "z", cmd), makeChord(16, "z", cmd)},
        {"Win+Shift+Home", makeChord(115, std::nullopt, cmd | shift), makeChord(115, std::nullopt, cmd | shift)},
        {"⌃⌥⇟", makeChord(121, std::nullopt, ctrl | alt), makeChord(121, std::nullopt, ctrl | alt)},
        {"Super+F5", makeChord(96, std::nullopt, cmd), makeChord(96, std::nullopt, cmd)},
        {"page down", makeChord(121, std::nullopt, 0), makeChord(121, std::nullopt, 0)},
        {"Ctrl+Space", makeChord(49, " ", ctrl), makeChord(49, " ", ctrl)},
        {"Ctrl+ö", std::nullopt, makeChord(41, "ö", ctrl)},
        {"⌘Ö", std::nullopt, makeChord(41, "ö", cmd)},
        {"Ctrl+=", makeChord(24, "=", ctrl), std::nullopt},  // "=" needs Shift on a German keyboard
        {"Ctrl++", std::nullopt, makeChord(30, "+", ctrl)},
        {"Hyper+K", std::nullopt, std::nullopt},
        {"Ctrl+", std::nullopt, std::nullopt},
        {"Ctrl+AB", std::nullopt, std::nullopt},
        {"Ctrl+F21", std::nullopt, std::nullopt},
        {"Ctrl+F33333333333333", std::nullopt, std::nullopt},  // no function key, and no overflow on the way
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KeyLayout::chord(c.text, *us), c.onUS);
        EXPECT_EQ(KeyLayout::chord(c.text, *german), c.onGerman);
    }
}

}  // namespace
}  // namespace brisel
