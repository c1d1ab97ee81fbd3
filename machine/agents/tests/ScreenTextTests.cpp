// Normal forms, folds, matching, finding, diffing and nearest lines of screen text.
#include "machine/agents/ScreenText.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

ScreenTextLine line(std::string text, ScreenRect box, std::vector<ScreenTextWord> words = {}) {
    return {std::move(text), box, 0.9f, std::move(words)};
}

TEST(ScreenText, NormalForms) {
    const struct {
        const char* in;
        const char* normal;
        const char* folded;
    } cases[] = {
        {"  Hello\n\tWorld  ", "hello world", "hello world"},
        {"It\u2019s\u201Cok\u201D\u2026", "it's\"ok\"...", "itsok"},
        {"Don\u2019t  Save\u2026", "don't save...", "dont save"},
        {"\u2018a\u2019 \u201Ab\u201B \u2032c \u201Ed\u201F \u2033", "'a' 'b' 'c \"d\" \"", "a b c d"},
        {"-", "-", ""},
        {"   ", "", ""},
        {"\u00C4RGER \u0394", "\u00E4rger \u03B4", "\u00E4rger \u03B4"},  // full lower-casing
        {"e\u0301t\u00E9 42", "e\u0301t\u00E9 42", "e\u0301t\u00E9 42"},  // a combining accent stays with its letter
        {"\u0405ave", "\u0455ave", "save"},                                // Cyrillic dze looks like s
        {"\u03BF\u03BA \u0430\u0432", "\u03BF\u03BA \u0430\u0432", "ok ab"},
        {"a - b", "a - b", "a b"},                                        // no double space where a dash went
        {"x!", "x!", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreenText::normalize(c.in), c.normal) << c.in;
        EXPECT_EQ(ScreenText::fold(c.in), c.folded) << c.in;
    }
    EXPECT_EQ(ScreenText::plainLetter("\u03C1"), "p");
    EXPECT_EQ(ScreenText::plainLetter("\u0410"), "\u0410");  // capitals are not in this table
    EXPECT_EQ(ScreenText::plainLetter("q"), "q");
}

TEST(ScreenText, EstimatedWordBoxesCountCharacters) {
    // 10 characters (the accented e is one), 100 pixels wide.
    const auto words = ScreenText::wordBoxes(line("ab  e\u0301fg  h", {10, 5, 100, 20}));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], (ScreenTextWord{"ab", {10, 5, 20, 20}}));
    EXPECT_EQ(words[1], (ScreenTextWord{"e\u0301fg", {50, 5, 30, 20}}));
    EXPECT_EQ(words[2], (ScreenTextWord{"h", {100, 5, 10, 20}}));
    const ScreenTextLine withWords = line("x", {0, 0, 5, 5}, {{"y", {1, 1, 1, 1}}});
    EXPECT_EQ(ScreenText::wordBoxes(withWords), withWords.words);
}

const std::vector<ScreenTextWord> fileEditView{{"File", {0, 0, 30, 10}}, {"Edit", {40, 0, 30, 10}},
                                              {"View", {80, 0, 30, 10}}};

TEST(ScreenText, MatchScores) {
    const ScreenTextLine menu = line("File Edit View", {0, 0, 110, 10}, fileEditView);
    const struct {
        ScreenTextLine line;
        const char* query;
        std::optional<ScreenTextMatch> expected;
    } cases[] = {
        {line("Save", {1, 2, 3, 4}), "save", ScreenTextMatch{"Save", {1, 2, 3, 4}, 0, 100}},
        {line("Save.", {1, 2, 3, 4}), "save", ScreenTextMatch{"Save.", {1, 2, 3, 4}, 0, 95}},
        {line("\u0405ave", {1, 2, 3, 4}), "save", ScreenTextMatch{"\u0405ave", {1, 2, 3, 4}, 0, 95}},
        {menu, "edit view", ScreenTextMatch{"Edit View", {40, 0, 70, 10}, 0, 80}},
        {menu, "fil", ScreenTextMatch{"File", {0, 0, 30, 10}, 0, 60}},
        {menu, "dit", ScreenTextMatch{"Edit", {40, 0, 30, 10}, 0, 40}},
        {menu, "edit vi", ScreenTextMatch{"Edit View", {40, 0, 70, 10}, 0, 40}},
        {menu, "view file", std::nullopt},
        // A word that folds to nothing is left out of the run and of the character layout.
        {line("Open \u2014 Recent", {0, 0, 130, 10}, {{"Open", {0, 0, 40, 10}}, {"\u2014", {50, 0, 10, 10}},
                                                      {"Recent", {70, 0, 60, 10}}}),
         "open recent", ScreenTextMatch{"Open \u2014 Recent", {0, 0, 130, 10}, 0, 95}},
        {line("Open \u2014 Recent Files", {0, 0, 180, 10},
              {{"Open", {0, 0, 40, 10}}, {"\u2014", {50, 0, 10, 10}}, {"Recent", {70, 0, 60, 10}},
               {"Files", {140, 0, 40, 10}}}),
         "open recent", ScreenTextMatch{"Open Recent", {0, 0, 130, 10}, 0, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line.text) + " / " + c.query);
        const auto found = ScreenText::find(c.query, {c.line});
        if (!c.expected) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], *c.expected);
    }
}

TEST(ScreenText, QueriesThatFoldToNothingFindNothing) {
    const std::vector<ScreenTextLine> lines{line("\u2026", {0, 0, 5, 5}), line("-", {0, 10, 5, 5}),
                                            line(" ", {0, 20, 5, 5})};
    for (const char* query : {"\u2026", "-", "  ", ""})
        EXPECT_TRUE(ScreenText::find(query, lines).empty()) << query;
}

TEST(ScreenText, FindOrdersByScoreThenLineAndHonoursWithin) {
    std::vector<ScreenTextLine> lines(9, line("nothing here", {0, 0, 10, 10}));
    lines[2] = line("Save all", {0, 20, 60, 10}, {{"Save", {0, 20, 30, 10}}, {"all", {40, 20, 20, 10}}});
    lines[4] = line("save", {0, 40, 30, 10});
    lines[7] = line("Save!", {0, 70, 30, 10});
    lines[8] = line("Save", {100, 80, 40, 10});
    auto found = ScreenText::find("Save", lines);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ((std::vector<int>{found[0].line, found[1].line, found[2].line, found[3].line}),
              (std::vector<int>{4, 8, 7, 2}));
    EXPECT_EQ((std::vector<int>{found[0].score, found[1].score, found[2].score, found[3].score}),
              (std::vector<int>{100, 100, 95, 80}));
    // Line 8's centre (120, 85) sits on within's maximum x edge: outside. Line 4's (15, 45) is inside.
    found = ScreenText::find("Save", lines, ScreenRect{15, 45, 105, 100});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 4);
    EXPECT_EQ(found[1].line, 7);
}

TEST(ScreenText, ChangesKeepLinesThatMovedALittle) {
    const ScreenTextLine ok = line("OK", {100, 100, 40, 20});
    auto moved = [&](double dx, double dy, double w = 40) { return line("OK", {100 + dx, 100 + dy, w, 20}); };
    const struct {
        const char* name;
        ScreenTextLine before, after;
        bool same;
    } cases[] = {
        {"20 px", ok, moved(20, 0), true},
        {"24 px exactly", ok, moved(0, 24), true},
        {"30 px, overlapping more than half", moved(0, 0, 200), moved(30, 0, 200), true},
        {"30 px, overlapping less than half", ok, moved(30, 0), false},
        {"other text", ok, line("Cancel", {100, 100, 40, 20}), false},
        {"same fold", ok, line("ok.", {100, 100, 40, 20}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [appeared, disappeared] = ScreenText::changes({c.before}, {c.after}, {});
        EXPECT_EQ(appeared.empty(), c.same);
        EXPECT_EQ(disappeared.empty(), c.same);
    }
    // Outside every region, a change counts neither way.
    const auto [appeared, disappeared] =
        ScreenText::changes({ok}, {line("Cancel", {100, 100, 40, 20})}, {ScreenRect{0, 0, 50, 50}});
    EXPECT_TRUE(appeared.empty());
    EXPECT_TRUE(disappeared.empty());
    // Zero-area boxes can still be the same by their centres.
    const auto [a2, d2] = ScreenText::changes({line("x", {5, 5, 0, 0})}, {line("x", {10, 5, 0, 0})}, {});
    EXPECT_TRUE(a2.empty());
    EXPECT_TRUE(d2.empty());
}

TEST(ScreenText, NearestLine) {
    const std::vector<ScreenTextLine> lines{line("outer", {0, 0, 200, 100}), line("inner", {50, 40, 40, 20}),
                                            line("right", {300, 40, 10, 10})};
    EXPECT_EQ(ScreenText::nearestLine(lines, {60, 50}, 0)->text, "inner");   // nested: the smaller
    EXPECT_EQ(ScreenText::nearestLine(lines, {230, 45}, 50)->text, "outer");  // 30 away; right is 70
    EXPECT_EQ(ScreenText::nearestLine(lines, {260, 45}, 50)->text, "right");  // 40 away; outer is 60
    EXPECT_EQ(ScreenText::nearestLine(lines, {203, 104}, 5)->text, "outer");  // diagonal: exactly 5
    EXPECT_FALSE(ScreenText::nearestLine(lines, {400, 400}, 50));
    EXPECT_FALSE(ScreenText::nearestLine({}, {0, 0}, 1000));
    // Equal distance and area: the earlier line stays.
    EXPECT_EQ(ScreenText::nearestLine({line("a", {0, 0, 10, 10}), line("b", {20, 0, 10, 10})}, {15, 5}, 10)->text, "a");
}

}  // namespace
}  // namespace brisel
