#include "shared/input/ShortcutSettings.h"

#include "foundation/tests/TestSupport.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Mods = KeyChord::Modifiers;
constexpr uint8_t cmd = Mods::command, shift = Mods::shift, ctrl = Mods::control;

KeyChord chord(uint16_t key, std::optional<std::string> character, uint8_t modifiers) {
    return {key, std::move(character), Mods{modifiers}, ""};
}
ShortcutMapping mapping(KeyChord mac, KeyChord guest, UUID id = UUID::random()) { return {id, mac, guest, ""}; }

class ShortcutSettingsTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    defaults::Store store{folder.path(), "com.dravik.Brisel"};
};

TEST_F(ShortcutSettingsTest, NothingStoredReadsAsTheDefaults) {
    ShortcutSettings settings = ShortcutSettings::load(ShortcutGuest::linux, store);
    EXPECT_EQ(settings, ShortcutSettings{});
    ShortcutList list = ShortcutList::fromSettings(ShortcutGuest::linux, settings);
    EXPECT_TRUE(ShortcutMapping::sameMappings(list.mappings, ShortcutMapping::linuxDefaults()));
    store.set("BriselMacShortcuts.linux", defaults::Data{'{', 'x'});
    EXPECT_EQ(ShortcutSettings::load(ShortcutGuest::linux, store), ShortcutSettings{});
    store.set("BriselMacShortcuts.linux", std::string("text, not data"));
    EXPECT_EQ(ShortcutSettings::load(ShortcutGuest::linux, store), ShortcutSettings{});
}

TEST_F(ShortcutSettingsTest, TheDefaultListIsNeverStoredAndOthersRoundTrip) {
    auto copy = ShortcutMapping::windowsDefaults();
    for (auto& item : copy) item.id = UUID::random();  // same pairs, other ids
    ShortcutSettings::save(ShortcutGuest::windows, {false, copy, false}, store);
    auto data = *store.data("BriselMacShortcuts.windows");
    EXPECT_EQ(std::string(data.begin(), data.end()).find("mappings"), std::string::npos);
    EXPECT_EQ(ShortcutSettings::load(ShortcutGuest::windows, store), (ShortcutSettings{false, std::nullopt, false}));

    std::vector<ShortcutMapping> own{mapping(chord(8, "c", cmd), chord(8, "c", ctrl))};
    ShortcutSettings::save(ShortcutGuest::windows, {true, own, true}, store);
    EXPECT_EQ(ShortcutSettings::load(ShortcutGuest::windows, store), (ShortcutSettings{true, own, true}));
    EXPECT_EQ(ShortcutSettings::load(ShortcutGuest::linux, store), ShortcutSettings{});  // per guest kind
}

TEST(ShortcutList, ChordChecks) {
    const std::vector<KeyChord> accepted{chord(8, "c", cmd), chord(50, "é", cmd)};
    const struct {
        const char* name;
        KeyChord chord;
        std::optional<std::string> problem;
    } cases[] = {
        {"no command", chord(9, "v", ctrl), "Mac shortcuts start with ⌘. Choose another one."},
        {"command Q", chord(12, "q", cmd), "⌘Q stays with Brisel, to quit the VM's window. Choose another shortcut."},
        {"command Q by key code", chord(12, std::nullopt, cmd),
         "⌘Q stays with Brisel, to quit the VM's window. Choose another shortcut."},
        {"command shift Q is allowed", chord(12, "q", cmd | shift), std::nullopt},
        {"same character on another key", chord(40, "c", cmd), "⌘C is in the list twice. Change one of them."},
        {"é on another key is not the same", chord(51, "é", cmd), std::nullopt},
        {"é on the same key is", chord(50, "é", cmd), "⌘É is in the list twice. Change one of them."},
        {"other modifiers", chord(8, "c", cmd | shift), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShortcutList::chordProblem(c.chord, accepted), c.problem);
    }
}

TEST(ShortcutList, RepairsKeepSavedChordsAndDropNewBreakers) {
    const KeyChord ctrlC = chord(8, "c", ctrl);
    ShortcutMapping copy = mapping(chord(8, "c", cmd), ctrlC);
    ShortcutMapping paste = mapping(chord(9, "v", cmd), chord(9, "v", ctrl));
    const std::vector<ShortcutMapping> stored{copy, paste};

    ShortcutList list{ShortcutGuest::windows, true, true, stored};
    list.mappings[1].mac = chord(9, "v", ctrl);  // edited to a chord without ⌘: falls back
    list.mappings.push_back(mapping(chord(12, "q", cmd), ctrlC));  // new ⌘Q: dropped
    list.mappings.push_back(mapping(chord(40, "c", cmd), ctrlC));  // new duplicate of ⌘C: dropped
    auto [settings, problem] = list.settings(stored);
    EXPECT_EQ(problem, "Mac shortcuts start with ⌘. Choose another one.");  // the first met in the second pass
    ASSERT_TRUE(settings.mappings);
    EXPECT_EQ(*settings.mappings, stored);

    // An edited entry that takes an unchanged entry's chord yields to it, whatever the order.
    ShortcutList clash{ShortcutGuest::windows, true, true, {paste, copy}};
    clash.mappings[0].mac = chord(8, "c", cmd);
    auto [repaired, clashProblem] = clash.settings(stored);
    EXPECT_EQ(clashProblem, "⌘C is in the list twice. Change one of them.");
    EXPECT_EQ(*repaired.mappings, (std::vector<ShortcutMapping>{paste, copy}));

    // A list equal to the default is stored as none.
    ShortcutList defaults = ShortcutList::fromSettings(ShortcutGuest::windows, {});
    EXPECT_EQ(defaults.settings(std::nullopt).first, ShortcutSettings{});
}

TEST(ShortcutList, RepeatedIdsGetNewOnes) {
    ShortcutMapping one = mapping(chord(8, "c", cmd), chord(8, "c", ctrl));
    ShortcutMapping two = mapping(chord(9, "v", cmd), chord(9, "v", ctrl), one.id);
    ShortcutList list = ShortcutList::fromSettings(ShortcutGuest::windows, {true, std::vector{one, two}, true});
    EXPECT_EQ(list.mappings[0].id, one.id);
    EXPECT_NE(list.mappings[1].id, one.id);
    EXPECT_EQ(list.mappings[1].mac, two.mac);
}

}  // namespace
}  // namespace brisel
