#include "foundation/LineFramer.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Lines = std::vector<std::string>;

TEST(LineFramer, SplitsLinesWhateverThePieces) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        Lines lines;
        std::optional<std::string> rest;
    } cases[] = {
        {"one line", {"hello\n"}, {"hello"}, std::nullopt},
        {"two in one piece", {"a\nb\n"}, {"a", "b"}, std::nullopt},
        {"split across pieces", {"he", "ll", "o\nwor", "ld\n"}, {"hello", "world"}, std::nullopt},
        {"byte by byte", {"a", "b", "\n", "\n", "c"}, {"ab", ""}, "c"},
        {"empty lines", {"\n\n\n"}, {"", "", ""}, std::nullopt},
        {"no newline at all", {"partial"}, {}, "partial"},
        {"carriage return kept", {"a\r\n"}, {"a\r"}, std::nullopt},
        {"NUL bytes kept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer(16);
        Lines lines;
        for (const auto& piece : c.pieces) ASSERT_TRUE(framer.feed(piece, lines));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(framer.finish(), c.rest);
    }
}

TEST(LineFramer, LineOfExactlyTheLimitPassesOneMoreFails) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool fits;
    } cases[] = {
        {"at the limit", {"12345678\n"}, true},
        {"at the limit in pieces", {"1234", "5678", "\n"}, true},
        {"one over", {"123456789\n"}, false},
        {"one over in pieces, no newline yet", {"12345", "6789"}, false},
        {"one over after earlier lines", {"ok\n12345678", "9"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer(8);
        Lines lines;
        bool fits = true;
        for (const auto& piece : c.pieces) fits = framer.feed(piece, lines) && fits;
        EXPECT_EQ(fits, c.fits);
        EXPECT_EQ(framer.hasFailed(), !c.fits);
        EXPECT_LE(framer.pendingSize(), 8u);
    }
}

TEST(LineFramer, FailureKeepsEarlierLinesAndIsFinal) {
    LineFramer framer(4);
    Lines lines;
    EXPECT_FALSE(framer.feed("one\ntwo\nthree\nfour\n", lines));
    EXPECT_EQ(lines, (Lines{"one", "two"}));
    EXPECT_FALSE(framer.feed("ok\n", lines));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(framer.finish(), std::nullopt);
}

TEST(LineFramer, HoldsNoMoreThanTheLimitWhileAFloodArrives) {
    LineFramer framer(1024);
    Lines lines;
    const std::string chunk(100, 'x');
    bool fits = true;
    for (int i = 0; i < 1000 && fits; ++i) {
        fits = framer.feed(chunk, lines);
        EXPECT_LE(framer.pendingSize(), 1024u);
    }
    EXPECT_FALSE(fits);
    EXPECT_EQ(framer.pendingSize(), 0u);
}

}
}
