#include "shared/model/MachineShortcuts.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Mods = KeyChord::Modifiers;

KeyChord chord(uint16_t key, const char* character, uint8_t modifiers) { return {key, std::string(character), Mods{modifiers}, ""}; }

TEST(MachineShortcuts, OwnMappingsComeFirstAndReplaceTheAppWideOnes) {
    MachineConfig config;
    config.guest = GuestOS::windows;
    ShortcutMapping ownCopy{UUID::random(), chord(8, "c", Mods::command), chord(46, "insert", Mods::control), ""};
    config.ownShortcuts = {{ownCopy, ""}, {std::nullopt, "{\"broken\": 1}"}};
    auto shortcuts = macShortcuts(config, ShortcutSettings{true, std::nullopt, false});
    ASSERT_TRUE(shortcuts);
    EXPECT_FALSE(shortcuts->keepsRightCommand);
    EXPECT_EQ(shortcuts->mappings.front(), ownCopy);
    EXPECT_EQ(shortcuts->mappings.size(), ShortcutMapping::windowsDefaults().size());  // the app-wide ⌘C left out
    for (size_t i = 1; i < shortcuts->mappings.size(); ++i) EXPECT_NE(shortcuts->mappings[i].mac, ownCopy.mac);
}

TEST(MachineShortcuts, WhoHasNone) {
    MachineConfig mac;
    mac.guest = GuestOS::macOS;
    EXPECT_FALSE(macShortcuts(mac, ShortcutSettings{}));
    MachineConfig bare;
    bare.guest = GuestOS::linux;
    bare.usesDefaultShortcuts = false;
    EXPECT_FALSE(macShortcuts(bare, ShortcutSettings{}));  // both ⌘ keys reach the guest as logo keys
    MachineConfig off;
    off.guest = GuestOS::linux;
    EXPECT_FALSE(macShortcuts(off, ShortcutSettings{false, std::nullopt, true}));
    EXPECT_EQ(macShortcuts(off, ShortcutSettings{})->mappings.size(), ShortcutMapping::linuxDefaults().size());
}

}  // namespace
}  // namespace brisel
