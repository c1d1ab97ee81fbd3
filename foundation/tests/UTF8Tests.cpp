#include "foundation/UTF8.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(UTF8, WellFormedSequencesOnly) {
    const struct {
        std::string bytes;
        bool valid;
        std::string replaced;
    } cases[] = {
        {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", true, "plain caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\x80", false, "\xEF\xBF\xBD"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong "/"
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"cut \xE2\x80", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(replacingInvalidUTF8(c.bytes), c.replaced) << c.bytes;
    }
}

}  // namespace
}  // namespace brisel
