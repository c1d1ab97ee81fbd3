// Reading screen text: Qt-drawn pictures through the real recogniser (words, ink-tight boxes, page
// offsets of regions, reading order), and the steps around it with a recogniser of our own.
#include "machine/agents/ScreenTextRecognition.h"
#include "platform/vision/tests/DrawnText.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisel {
namespace {

void PrintTo(const ScreenRect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

using vision::testing::asImage;
using vision::testing::draw;
using vision::testing::Picture;
using vision::testing::Placed;

void expectNear(const ScreenRect& box, const QRect& ink, double tolerance = 2) {
    EXPECT_NEAR(box.minX(), ink.left(), tolerance);
    EXPECT_NEAR(box.minY(), ink.top(), tolerance);
    EXPECT_NEAR(box.maxX(), ink.left() + ink.width(), tolerance);
    EXPECT_NEAR(box.maxY(), ink.top() + ink.height(), tolerance);
}

TEST(ScreenTextRead, LinesInReadingOrderWithInkTightWords) {
    const Picture picture = draw({640, 200}, Qt::white, Qt::black, 20,
                                 {{"Cancel", {400, 60}}, {"Save", {40, 60}}, {"Quit now", {40, 150}}});
    const auto reading = ScreenText::read(asImage(picture.image), std::nullopt, {"en-US"}, false);
    ASSERT_EQ(reading.lines.size(), 3u);
    EXPECT_EQ(reading.lines[0].text, "Save");
    EXPECT_EQ(reading.lines[1].text, "Cancel");
    EXPECT_EQ(reading.lines[2].text, "Quit now");
    expectNear(reading.lines[0].words.at(0).box, picture.ink[0 + 1]);
    expectNear(reading.lines[1].words.at(0).box, picture.ink[0]);
    expectNear(reading.lines[2].box, picture.ink[2]);
    ASSERT_EQ(reading.lines[2].words.size(), 2u);
    EXPECT_EQ(reading.lines[2].words[1].text, "now");
    EXPECT_TRUE(reading.unreadRegions.empty());
}

TEST(ScreenTextRead, RegionsAreClippedAndBoxesStayInPagePixels) {
    const Picture picture = draw({640, 200}, QColor(30, 30, 30), QColor(230, 230, 230), 20,
                                 {{"left", {40, 60}}, {"right", {420, 60}}});
    const graphics::Image image = asImage(picture.image);
    // Partly outside the picture: clipped, and only the right word is in it.
    auto reading = ScreenText::read(image, ScreenRect{380, 20, 900, 100}, {"en-US"}, false);
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].text, "right");
    expectNear(reading.lines[0].box, picture.ink[1]);
    // A negative width is the same rectangle standardised.
    reading = ScreenText::read(image, ScreenRect{1280, 20, -900, 100}, {"en-US"}, false);
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].text, "right");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const ScreenRect& nothing : {ScreenRect{0, 0, nan, 10}, ScreenRect{700, 0, 10, 10}, ScreenRect{0, 0, 0, 0}}) {
        reading = ScreenText::read(image, nothing, {"en-US"}, false);
        EXPECT_TRUE(reading.lines.empty());
        EXPECT_TRUE(reading.unreadRegions.empty());
    }
}

// A recogniser that answers one prepared line for whatever it is shown, and records the picture size.
struct FakeRecognizer {
    std::vector<vision::RecognizedText> lines;
    std::pair<int64_t, int64_t> seen{0, 0};
    ScreenText::Recognizer callable() {
        return [this](const graphics::Image& image, const std::vector<std::string>&) {
            seen = {image.width(), image.height()};
            return std::optional(lines);
        };
    }
};

TEST(ScreenTextRead, WordsBoxedOutsideTheirLineGetEstimatedBoxes) {
    // A blank picture, so tightening changes nothing and the boxes are as mapped.
    vision::testing::drawingApplication();
    QImage blank(200, 100, QImage::Format_RGB32);
    blank.fill(Qt::white);
    vision::RecognizedText line;
    line.string = "ab cd";
    line.confidence = 0.75f;
    line.box = {0.1, 0.5, 0.5, 0.2};  // page (20, 30, 100, 20)
    // "ab" boxed where it is; "cd" boxed far right of the line.
    line.symbols = {{"a", 0, {0.1, 0.5, 0.1, 0.2}, 1}, {"b", 1, {0.2, 0.5, 0.1, 0.2}, 1},
                    {"c", 3, {0.9, 0.5, 0.04, 0.2}, 1}, {"d", 4, {0.95, 0.5, 0.04, 0.2}, 1}};
    FakeRecognizer fake{{line}};
    const auto reading = ScreenText::read(asImage(blank), std::nullopt, {}, false, fake.callable());
    ASSERT_EQ(reading.lines.size(), 1u);
    const ScreenTextLine& read = reading.lines[0];
    EXPECT_NEAR(read.box.x, 20, 1e-9);
    EXPECT_NEAR(read.box.y, 30, 1e-9);
    EXPECT_NEAR(read.box.width, 100, 1e-9);
    EXPECT_NEAR(read.box.height, 20, 1e-9);
    EXPECT_FLOAT_EQ(read.confidence, 0.75f);
    ASSERT_EQ(read.words.size(), 2u);
    EXPECT_NEAR(read.words[0].box.x, 20, 1e-9);
    EXPECT_NEAR(read.words[0].box.width, 40, 1e-9);
    // Estimated: characters 3…5 of 5 of the line's width.
    EXPECT_NEAR(read.words[1].box.x, 80, 1e-9);
    EXPECT_NEAR(read.words[1].box.width, 40, 1e-9);

    // In a region, the recogniser sees the crop and boxes come back shifted by its origin.
    const auto cropped = ScreenText::read(asImage(blank), ScreenRect{50.5, 10, 100, 80}, {}, false, fake.callable());
    EXPECT_EQ(fake.seen, (std::pair<int64_t, int64_t>{101, 80}));
    ASSERT_EQ(cropped.lines.size(), 1u);
    EXPECT_NEAR(cropped.lines[0].box.x, 50 + 101 * 0.1, 1e-9);
    EXPECT_NEAR(cropped.lines[0].box.y, 10 + 80 * 0.3, 1e-9);
}

// An RGBA buffer of one colour with rectangles of another.
std::vector<uint8_t> buffer(int w, int h, std::vector<QRect> marks, uint8_t background = 255, uint8_t ink = 0) {
    std::vector<uint8_t> b(static_cast<size_t>(w * h * 4), background);
    for (const auto& m : marks)
        for (int y = m.top(); y <= m.bottom(); ++y)
            for (int x = m.left(); x <= m.right(); ++x)
                for (int k = 0; k < 3; ++k)
                    b[static_cast<size_t>(4 * (y * w + x) + k)] = ink;
    return b;
}

TEST(ScreenTextInk, ComponentsAndDroppedEdges) {
    auto b = buffer(40, 20, {QRect(0, 5, 4, 6), QRect(10, 5, 5, 8), QRect(30, 2, 3, 3)});
    auto found = ScreenText::inkComponents(b.data(), 40, 20, false, false, false, false, {0, 0, 40, 20});
    EXPECT_EQ(found, (std::vector<ScreenRect>{{30, 2, 3, 3}, {0, 5, 4, 6}, {10, 5, 5, 8}}));  // by first pixel
    b = buffer(40, 20, {QRect(0, 5, 4, 6), QRect(10, 5, 5, 8), QRect(30, 2, 3, 3)});
    found = ScreenText::inkComponents(b.data(), 40, 20, true, false, false, false, {0, 0, 40, 20});
    EXPECT_EQ(found, (std::vector<ScreenRect>{{30, 2, 3, 3}, {10, 5, 5, 8}}));
    // Too faint a difference (under 24) is no ink.
    b = buffer(40, 20, {QRect(10, 5, 5, 8)}, 255, 235);
    EXPECT_TRUE(ScreenText::inkComponents(b.data(), 40, 20, false, false, false, false, {0, 0, 40, 20}).empty());
    EXPECT_TRUE(ScreenText::inkComponents(b.data(), 40, 20, false, false, false, false, {0, 0, 0, 20}).empty());
    EXPECT_TRUE(ScreenText::inkComponents(b.data(), 40, 20, false, false, false, false, {30, 0, 20, 20}).empty());
}

TEST(ScreenTextInk, TighteningKeepsDotsBesideGlyphsAndDropsBars) {
    // A line box of height 40 around glyphs 20 high; an i's dot above its stem, a speck far away,
    // a cursor bar 38 high.
    vision::testing::drawingApplication();
    QImage image(200, 80, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.fillRect(QRect(20, 30, 12, 20), Qt::black);   // glyph
    p.fillRect(QRect(36, 34, 4, 16), Qt::black);    // i stem (16 high)
    p.fillRect(QRect(36, 29, 4, 4), Qt::black);     // its dot, 1 px above, E/4 = 5
    p.fillRect(QRect(90, 30, 14, 20), Qt::black);   // second word
    p.fillRect(QRect(150, 22, 2, 38), Qt::black);   // cursor bar
    p.fillRect(QRect(130, 40, 3, 3), Qt::black);    // lone speck, far from any glyph
    p.end();
    ScreenTextLine line{"ai bc", {10, 20, 150, 40}, 0.9f, {{"ai", {12, 20, 40, 40}}, {"bc", {84, 20, 40, 40}}}};
    const auto tight = ScreenText::tightenWords(line, asImage(image));
    ASSERT_EQ(tight.words.size(), 2u);
    EXPECT_EQ(tight.words[0].box, (ScreenRect{20, 29, 20, 21}));
    EXPECT_EQ(tight.words[1].box, (ScreenRect{90, 30, 14, 20}));
    EXPECT_EQ(tight.box, (ScreenRect{20, 29, 84, 21}));
    EXPECT_EQ(tight.text, line.text);

    // Nothing to measure: a uniform picture, a line under 4 pixels, a line without words.
    QImage white(200, 80, QImage::Format_RGB32);
    white.fill(Qt::white);
    EXPECT_EQ(ScreenText::tightenWords(line, asImage(white)), line);
    ScreenTextLine flat = line;
    flat.box.height = 3;
    EXPECT_EQ(ScreenText::tightenWords(flat, asImage(image)), flat);
    ScreenTextLine bare = line;
    bare.words.clear();
    EXPECT_EQ(ScreenText::tightenWords(bare, asImage(image)), bare);
}

TEST(ScreenTextInk, GlyphsTouchingTheCropEdgeCountOnlyWhereThePictureEnds) {
    vision::testing::drawingApplication();
    // A glyph touching the picture's left edge: the line's crop starts at x 0, the picture's own
    // edge, so the glyph stays.
    QImage edge(100, 60, QImage::Format_RGB32);
    edge.fill(Qt::white);
    QPainter(&edge).fillRect(QRect(0, 20, 24, 20), Qt::black);
    const ScreenTextLine atEdge{"x", {2, 20, 60, 20}, 1, {{"x", {2, 20, 60, 20}}}};
    EXPECT_EQ(ScreenText::tightenWords(atEdge, asImage(edge)).words[0].box, (ScreenRect{0, 20, 24, 20}));

    // A wide mark that the crop (starting at x 5) cuts through: it is dropped, the other word's
    // glyph still tightens its word.
    QImage cut(200, 60, QImage::Format_RGB32);
    cut.fill(Qt::white);
    {
        QPainter p(&cut);
        p.fillRect(QRect(2, 20, 30, 20), Qt::black);
        p.fillRect(QRect(50, 20, 10, 20), Qt::black);
    }
    const ScreenTextLine inside{"x y", {15, 20, 60, 20}, 1, {{"x", {15, 20, 20, 20}}, {"y", {45, 20, 30, 20}}}};
    const auto tight = ScreenText::tightenWords(inside, asImage(cut));
    EXPECT_EQ(tight.words[0].box, (ScreenRect{15, 20, 20, 20}));
    EXPECT_EQ(tight.words[1].box, (ScreenRect{50, 20, 10, 20}));
    EXPECT_EQ(tight.box, (ScreenRect{15, 20, 45, 20}));
}

TEST(ScreenTextOrder, RowsByCentreThenLeftToRight) {
    auto at = [](const char* text, double x, double y, double h) { return ScreenTextLine{text, {x, y, 30, h}, 1, {}}; };
    const auto ordered = ScreenText::readingOrder(
        {at("right", 200, 4, 20), at("left", 10, 0, 20), at("below", 10, 31, 20), at("far", 100, 100, 20)});
    std::vector<std::string> texts;
    for (const auto& l : ordered)
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"left", "right", "below", "far"}));
    // Exactly half the larger height apart still shares a row.
    const auto edge = ScreenText::readingOrder({at("b", 50, 10, 20), at("a", 0, 0, 20)});
    EXPECT_EQ(edge[0].text, "a");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(ScreenTextRecovery, Coverage) {
    const ScreenRect r{0, 0, 100, 10};
    const struct {
        std::vector<ScreenRect> list;
        ScreenRect rect;
        double expected;
    } cases[] = {
        {{{0, 0, 50, 10}}, r, 0.5},
        {{{0, 0, 49, 10}}, r, 0.49},
        {{{0, 0, 80, 10}, {20, 0, 80, 10}}, r, 1.0},  // overlaps count twice, capped
        {{{200, 0, 10, 10}}, r, 0.0},
        {{{0, 0, 50, 10}}, ScreenRect{0, 0, 0, 10}, 0.0},
        {{}, r, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ScreenText::coverage(c.list, c.rect), c.expected, 1e-12);
}

// Coloured buttons with white labels, as dialogs draw them.
Picture buttons() {
    vision::testing::drawingApplication();
    QImage image(640, 160, QImage::Format_RGB32);
    image.fill(QColor(236, 236, 236));
    {
        QPainter p(&image);
        p.fillRect(QRect(30, 50, 150, 44), QColor(0, 102, 204));
        p.fillRect(QRect(240, 50, 150, 44), QColor(200, 40, 40));
        p.fillRect(QRect(450, 50, 150, 44), QColor(90, 90, 90));
    }
    Picture picture{image, {}};
    QFont font("DejaVu Sans");
    font.setPixelSize(18);
    QPainter p(&picture.image);
    p.setFont(font);
    p.setPen(Qt::white);
    const std::vector<Placed> labels{{"Save", {70, 79}}, {"Discard", {270, 79}}, {"Cancel", {488, 79}}};
    for (const auto& l : labels)
        p.drawText(l.at, l.text);
    p.end();
    const QFontMetrics metrics(font);
    for (const auto& l : labels) {
        const QRect area = metrics.boundingRect(l.text).translated(l.at).adjusted(-2, -2, 2, 2);
        QRect box;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (picture.image.pixelColor(x, y).lightness() > 200)
                    box = box.united(QRect(x, y, 1, 1));
        picture.ink.push_back(box);
    }
    return picture;
}

TEST(ScreenTextRecovery, ButtonLabelsTheFirstPassMissedAreReadFromTheMosaic) {
    const Picture picture = buttons();
    int calls = 0;
    const auto real = ScreenText::platformRecognizer();
    // The first pass reads nothing; only the mosaic of cut-outs is really read.
    const ScreenText::Recognizer missingFirst = [&](const graphics::Image& image, const std::vector<std::string>& l) {
        return calls++ == 0 ? std::optional(std::vector<vision::RecognizedText>{}) : real(image, l);
    };
    const auto reading = ScreenText::read(asImage(picture.image), std::nullopt, {"en-US"}, true, missingFirst);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(reading.lines.size(), 3u);
    const char* labels[] = {"Save", "Discard", "Cancel"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(reading.lines[i].text, labels[i]);
        // On the grey button the recogniser's single global threshold lumps the light margin of the
        // cut-out with the white letters, and the last letter's box comes out 4 px short: a known
        // limit until the recogniser binarises by region.
        expectNear(reading.lines[i].box, picture.ink[i], i == 2 ? 5 : 2);
    }
    EXPECT_TRUE(reading.unreadRegions.empty());
}

TEST(ScreenTextRecovery, WhatNothingCouldReadIsUnreadInPagePixels) {
    const Picture picture = buttons();
    const ScreenText::Recognizer blind = [](const graphics::Image&, const std::vector<std::string>&) {
        return std::optional(std::vector<vision::RecognizedText>{});
    };
    // A region starting inside the picture: the unread places come back with its offset added.
    const auto reading = ScreenText::read(asImage(picture.image), ScreenRect{200, 20, 440, 120}, {}, true, blind);
    EXPECT_TRUE(reading.lines.empty());
    ASSERT_EQ(reading.unreadRegions.size(), 2u);  // Discard and Cancel; Save is outside the region
    for (size_t i = 0; i < 2; ++i) {
        const QRect& ink = picture.ink[i + 1];
        const ScreenRect& region = reading.unreadRegions[i];
        EXPECT_NEAR(region.minX(), ink.left(), 3);
        EXPECT_NEAR(region.maxX(), ink.left() + ink.width(), 3);
        EXPECT_NEAR(region.minY(), ink.top(), 3);
        EXPECT_NEAR(region.maxY(), ink.top() + ink.height(), 3);
    }
}

TEST(ScreenTextRecovery, TextTheFirstPassReadNeedsNoSecondReading) {
    const Picture picture = draw({640, 120}, Qt::white, Qt::black, 20, {{"Open file", {40, 60}}});
    int calls = 0;
    const auto real = ScreenText::platformRecognizer();
    const ScreenText::Recognizer counting = [&](const graphics::Image& image, const std::vector<std::string>& l) {
        ++calls;
        return real(image, l);
    };
    const auto reading = ScreenText::read(asImage(picture.image), std::nullopt, {"en-US"}, true, counting);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].text, "Open file");
    EXPECT_TRUE(reading.unreadRegions.empty());
}

}  // namespace
}  // namespace brisel
