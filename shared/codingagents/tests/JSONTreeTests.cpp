#include "shared/codingagents/JSONTree.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

std::optional<JSONTree> parse(std::string_view text) { return JSONTree::parse(text); }

TEST(JSONTree, StrictJSONOnly) {
    const struct {
        std::string text;
        bool reads;
    } cases[] = {
        {"{}", true},
        {"{ }", true},
        {" \t\r\n{}\n ", true},
        {"\xEF\xBB\xBF{}", true},
        {"5", true},
        {"\"text\"", true},
        {"[1,]", false},
        {"{\"a\": 1,}", false},
        {"// comment\n{}", false},
        {"{} x", false},
        {"[truex]", false},
        {"nul", false},
        {"01", false},
        {"+1", false},
        {".5", false},
        {"1.", false},
        {"-", false},
        {"\"raw \x01 control\"", false},
        {"\"bad \xFF utf8\"", false},
        {"\"\\ud800\"", false},
        {"\"\\udc00\"", false},
        {"\"\\ud83d\\ude00\"", true},
        {"\"\\x\"", false},
        {"\"open", false},
        {std::string(256, '[') + std::string(256, ']'), true},
        {std::string(257, '[') + std::string(257, ']'), false},
        {std::string(100000, '['), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.reads) << c.text.substr(0, 40);
}

TEST(JSONTree, WritesBackWhatItRead) {
    const std::string text = "{\n  \"b\": 1.50E+03,\n  \"a\": [\n    -0,\n    \"\\/ \\u00e9 \\u001f\"\n  ],\n"
                             "  \"b\": {},\n  \"c\": null,\n  \"d\": [],\n  \"e\": true\n}";
    auto tree = parse(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->text("  "), "{\n  \"b\": 1.50E+03,\n  \"a\": [\n    -0,\n    \"/ \xC3\xA9 \\u001f\"\n  ],\n"
                                "  \"b\": {},\n  \"c\": null,\n  \"d\": [],\n  \"e\": true\n}");
    EXPECT_EQ(*tree->member("b"), JSONTree(JSONTree::Object{}));
    ASSERT_EQ(tree->object()->size(), 6u);

    tree->setMember("b", JSONTree("new"));
    ASSERT_EQ(tree->object()->size(), 5u);
    EXPECT_EQ((*tree->object())[1].key, "b");  // in the second one's place
    EXPECT_EQ(*tree->member("b"), JSONTree("new"));
    tree->setMember("z", JSONTree(false));
    EXPECT_EQ(tree->object()->back().key, "z");
    tree->removeMember("a");
    EXPECT_EQ(tree->member("a"), nullptr);
    EXPECT_EQ(tree->text("\t", 1).substr(0, 5), "{\n\t\t\"");

    EXPECT_EQ(JSONTree::quoted("q\"b\\\b\f\n\r\t\x01/\x7F\xE2\x80\xBA"), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001/\x7F\xE2\x80\xBA\"");
    EXPECT_NE(parse("1.0"), parse("1"));
    EXPECT_EQ(parse("[\"a\", \"b\"]")->strings(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse("[\"a\", 1]")->strings(), std::nullopt);
    EXPECT_EQ(parse("[]")->strings(), std::vector<std::string>{});
    EXPECT_EQ(parse("\"a\"")->strings(), std::nullopt);
}

TEST(JSONTree, DetectsTheIndentation) {
    auto indent = [](std::string_view text) {
        return JSONTree::detectIndent({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(indent("{\n\t\"a\": 1\n}"), "\t");
    EXPECT_EQ(indent("{\n    \"a\": 1\n}"), "    ");
    EXPECT_EQ(indent("{\r\n\r\n  [\n  \"a\": 1\n}"), "  ");
    EXPECT_EQ(indent("{\"a\": 1}"), std::nullopt);
    EXPECT_EQ(indent("  \"first line doesn't count\"\n"), std::nullopt);
    EXPECT_EQ(indent("{\n  \"a\xFF\": 1\n}"), std::nullopt);
}

}  // namespace
}  // namespace brisel
