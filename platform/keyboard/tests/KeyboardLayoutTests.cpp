#include "platform/keyboard/KeyboardLayout.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(KeyboardLayout, KeysTypeTheLayoutsCharacters) {
    auto us = KeyboardLayout::named("us");
    auto german = KeyboardLayout::named("de");
    auto french = KeyboardLayout::named("fr");
    ASSERT_TRUE(us && german && french);
    const struct {
        const char* layout;
        uint16_t key;
        std::optional<std::string> character;
    } cases[] = {
        {"us", 16, "y"}, {"de", 16, "z"},         // Y and Z trade places
        {"us", 0, "a"},  {"fr", 0, "q"},           // A and Q too
        {"us", 41, ";"}, {"de", 41, "ö"},
        {"us", 18, "1"}, {"fr", 18, "&"},          // the number row types symbols in French
        {"us", 49, " "}, {"us", 36, std::nullopt}, // Return types no character here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.key));
        auto layout = std::string(c.layout) == "us" ? us : std::string(c.layout) == "de" ? german : french;
        EXPECT_EQ(layout->character(c.key), c.character);
        if (c.character) {
            EXPECT_EQ(layout->keyCode(*c.character), c.key);
        }
    }
    EXPECT_EQ(us->keyCode("ö"), std::nullopt);
    EXPECT_EQ(KeyboardLayout::named("no-such-layout"), nullptr);
    EXPECT_TRUE(KeyboardLayout::current());
}

}  // namespace
}  // namespace brisel
