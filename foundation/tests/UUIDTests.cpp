#include "foundation/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace brisel {
namespace {

TEST(UUID, RandomIsVersion4InUpperCaseForm) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID uuid = UUID::random();
        const std::string text = uuid.string();
        ASSERT_EQ(text.size(), 36u);
        for (size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(text[k], '-') << text;
            } else {
                ASSERT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'A' && text[k] <= 'F')) << text;
            }
        }
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(UUID::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, ParsesEitherCaseAndPrintsUpperCase) {
    auto parsed = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(parsed->bytes()[0], 0xE6);
    EXPECT_EQ(parsed->bytes()[15], 0x5F);
    EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RejectsMalformedText) {
    const char* cases[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}",
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FG-0C247A3E6E5F",
        "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(UUID::parse(c), std::nullopt);
    }
}

}
}
