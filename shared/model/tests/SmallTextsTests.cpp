#include "shared/model/MachineConfig.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/SmallFunctions.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(RemoveLastCharacter, TakesAWholeCharacterAsReadersSeeIt) {
    const struct {
        std::string text, left, removed;
    } cases[] = {
        {"abc", "ab", "c"},
        {"a", "", "a"},
        {"", "", ""},
        {"cafe\xCC\x81", "caf", "e\xCC\x81"},                                     // e with a combining accent
        {"hi \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "hi ", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},  // a ZWJ family
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
         "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},                                       // two flags: the last one goes
        {"line\r\n", "line", "\r\n"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD", "\xE6\x96\x87"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(removeLastCharacter(text), c.removed) << c.text;
        EXPECT_EQ(text, c.left) << c.text;
    }
    std::string broken = "ab\xFF";
    removeLastCharacter(broken);
    EXPECT_EQ(broken, "ab");
}

TEST(PendingChangeTexts, NameEachSettingWaitingForARestart) {
    MachineConfig config;
    config.cpuCount = 2;
    config.memorySize = uint64_t(4) << 30;
    EXPECT_TRUE(pendingChangeTexts(config).empty()) << "nothing recorded: nothing waits";
    config.session = MachineHardware(config);
    EXPECT_TRUE(pendingChangeTexts(config).empty());
    config.memorySize = uint64_t(8) << 30;
    config.cpuCount = 4;
    EXPECT_EQ(pendingChangeTexts(config), (std::vector<std::string>{"Processors", "Memory"}));
}

}  // namespace
}  // namespace brisel
