// Regular expressions over outside text: whole matches, search, and text that is not valid UTF-8.
#include "foundation/Pattern.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(Pattern, AWholeMatchCoversTheWholeTextEvenPastAnInvalidByte) {
    const Pattern component("[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*");
    struct Case {
        std::string text;
        bool whole;
    };
    const Case cases[] = {
        {"abc", true},
        {"a.b-c", true},
        {"ab:", false},
        {"", false},
        // Invalid UTF-8 splits the text into stretches that were matched one by one: a stretch
        // that matched must not pass for the whole.
        {"ngi\xffyps:", false},
        {"abc\xff", false},
        {"\xff" "abc", false},
        {"ab\xbe" "cd", false},
        {"hu\xbe.n\xff\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(component.matchWhole(c.text).has_value(), c.whole);
    }
}

TEST(Pattern, SearchStillFindsMatchesBesideInvalidBytes) {
    const Pattern digits("[0-9]+");
    auto found = digits.search("x\xff" "42\xfe");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[0], "42");
    EXPECT_EQ(digits.searchAll("1\xff" "2\xfe" "3").size(), 3u);
}

}  // namespace
}  // namespace brisel
