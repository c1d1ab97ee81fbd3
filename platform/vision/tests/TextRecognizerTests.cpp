// Recognition of Qt-drawn pictures: words and their boxes against the ink that was drawn, both
// polarities, the language table, failures, the pool's reuse and that no threads are started.
#include "platform/vision/RecognitionLanguages.h"
#include "platform/vision/TextRecognizer.h"
#include "platform/vision/TextRectangleDetector.h"
#include "platform/vision/tests/DrawnText.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <thread>

namespace vision {
namespace {

using testing::asImage;
using testing::draw;
using testing::Picture;
using testing::Placed;

// A normalised box back in top-down pixels of a w × h picture.
QRectF pixels(const NormalizedRect& box, double w, double h) {
    return QRectF(box.x * w, (1 - box.y - box.height) * h, box.width * w, box.height * h);
}

const RecognizedWord* findWord(const std::vector<RecognizedText>& lines, const std::string& text) {
    for (const auto& line : lines)
        for (const auto& word : line.words)
            if (word.text == text)
                return &word;
    return nullptr;
}

int taskCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

struct PolarityCase {
    const char* name;
    QColor background, ink;
};

class RecognizerPolarity : public ::testing::TestWithParam<PolarityCase> {};

TEST_P(RecognizerPolarity, WordsAndTheirBoxesMatchTheInk) {
    const auto& c = GetParam();
    const std::vector<Placed> placed{{"Open", {40, 60}}, {"Settings", {200, 60}}, {"Network", {40, 160}},
                                     {"Display", {260, 160}}};
    const Picture picture = draw({480, 220}, c.background, c.ink, 22, placed);
    const auto lines = recognizeText(asImage(picture.image), {{"en-US"}});
    ASSERT_TRUE(lines);
    for (size_t i = 0; i < placed.size(); ++i) {
        const std::string text = placed[i].text.toStdString();
        SCOPED_TRACE(text);
        const RecognizedWord* word = findWord(*lines, text);
        ASSERT_NE(word, nullptr);
        const QRectF box = pixels(word->box, 480, 220);
        const QRect& ink = picture.ink[i];
        EXPECT_NEAR(box.left(), ink.left(), 2);
        EXPECT_NEAR(box.top(), ink.top(), 2);
        EXPECT_NEAR(box.right(), ink.left() + ink.width(), 2);
        EXPECT_NEAR(box.bottom(), ink.top() + ink.height(), 2);
        EXPECT_GT(word->confidence, 0.5f);
        EXPECT_LE(word->confidence, 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RecognizerPolarity,
                         ::testing::Values(PolarityCase{"light", Qt::white, Qt::black},
                                           PolarityCase{"dark", QColor(30, 30, 30), QColor(220, 220, 220)},
                                           PolarityCase{"coloured", QColor(0, 102, 204), Qt::white}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recognizer, LineStringWordsAndSymbolsAgree) {
    const Picture picture = draw({520, 80}, Qt::white, Qt::black, 24, {{"Save changes now", {20, 50}}});
    const auto lines = recognizeText(asImage(picture.image), {{"en-US"}});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    const RecognizedText& line = lines->front();
    EXPECT_EQ(line.string, "Save changes now");
    ASSERT_EQ(line.words.size(), 3u);
    for (const auto& word : line.words) {
        EXPECT_EQ(line.string.substr(word.offset, word.text.size()), word.text);
        // The box of a word's range is the union of its symbols: the word's own box.
        const auto box = line.boxFor(word.offset, word.text.size());
        ASSERT_TRUE(box);
        EXPECT_NEAR(box->x, word.box.x, 2.0 / 520);
        EXPECT_NEAR(box->width, word.box.width, 2.0 / 520);
    }
    EXPECT_EQ(line.symbols.size(), std::string("Savechangesnow").size());
    EXPECT_FALSE(line.boxFor(4, 1));                     // the space holds no symbol
    EXPECT_FALSE(line.boxFor(line.string.size(), 1));    // past the end
    EXPECT_FALSE(line.boxFor(2, std::string::npos));     // a length that overflows
    EXPECT_TRUE(line.boxFor(0, line.string.size()));
}

TEST(Recognizer, ReadsCharactersAsDrawnWithoutCorrection) {
    // Not words of any dictionary: a correcting reader would bend them towards words.
    const Picture picture = draw({520, 80}, Qt::white, Qt::black, 24, {{"xqzt kubectl /usr/lib", {20, 50}}});
    const auto lines = recognizeText(asImage(picture.image), {{"en-US"}});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().string, "xqzt kubectl /usr/lib");
}

TEST(Recognizer, GermanNeedsItsOwnLanguage) {
    const Picture picture = draw({520, 80}, Qt::white, Qt::black, 24, {{"Größe ändern", {20, 50}}});
    const auto lines = recognizeText(asImage(picture.image), {{"de-DE"}});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().string, "Größe ändern");
}

TEST(Recognizer, BlankPictureHasNoLinesAndFailuresHaveNone) {
    testing::drawingApplication();
    QImage blank(64, 32, QImage::Format_RGB32);
    blank.fill(Qt::black);
    const auto lines = recognizeText(asImage(blank), {});
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty());

    EXPECT_FALSE(recognizeText(asImage(blank), {{"xx-YY"}}));  // not in the table
    EXPECT_FALSE(recognizeText(graphics::Image::copying(nullptr, 0, 0, 0, graphics::PixelLayout::bgrx), {}));
    EXPECT_FALSE(warmUpRecognizer({"xx-YY"}));
}

TEST(RecognitionLanguages, TableOrderAndLookUp) {
    const auto& table = recognitionLanguageTable();
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(table[0].code, "en-US");
    EXPECT_EQ(table[1].code, "de-DE");
    const struct {
        const char* code;
        std::optional<std::string> data;
    } cases[] = {{"en-US", "eng"}, {"EN-us", "eng"}, {"en", "eng"}, {"en-GB", "eng"},
                 {"de", "deu"},   {"de-AT", "deu"}, {"de_CH", "deu"}, {"fr-FR", std::nullopt},
                 {"", std::nullopt}, {"-", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(trainedDataFor(c.code), c.data) << c.code;
    // Both are installed by scripts/setup, in the table's order.
    EXPECT_EQ(supportedRecognitionLanguages(), (std::vector<std::string>{"en-US", "de-DE"}));
}

TEST(RecognitionLanguages, MissingTrainedDataIsNotSupported) {
    const char* old = std::getenv("TESSDATA_PREFIX");
    const std::string saved = old ? old : "";
    ::setenv("TESSDATA_PREFIX", "/nonexistent-tessdata", 1);
    EXPECT_TRUE(supportedRecognitionLanguages().empty());
    old ? ::setenv("TESSDATA_PREFIX", saved.c_str(), 1) : ::unsetenv("TESSDATA_PREFIX");
}

TEST(RecognizerPool, WorkersReuseWarmEnginesAndStartNoThreads) {
    const Picture picture = draw({300, 60}, Qt::white, Qt::black, 22, {{"Cancel", {20, 40}}});
    const graphics::Image image = asImage(picture.image);
    ASSERT_TRUE(warmUpRecognizer({"en-US"}));
    const size_t idle = idleRecognizerEngines();
    const int tasks = taskCount();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(recognizeText(image, {{"en-US"}}));
    EXPECT_EQ(idleRecognizerEngines(), idle);  // one warm engine served all three in turn
    EXPECT_EQ(taskCount(), tasks);             // and ran on this thread alone

    // Two workers at once hold two engines; both go back to the pool.
    std::vector<std::thread> workers;
    std::vector<std::string> read(2);
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&, i] {
            const auto lines = recognizeText(image, {{"en-US"}});
            if (lines && !lines->empty())
                read[i] = lines->front().string;
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(read, (std::vector<std::string>{"Cancel", "Cancel"}));
    EXPECT_LE(idleRecognizerEngines(), idle + 1);
    EXPECT_GE(idleRecognizerEngines(), idle);
    // A joined thread can linger in /proc for a moment after it has ended: wait for the two workers to
    // leave, while threads a recognizer had started would stay.
    for (int i = 0; i < 200 && taskCount() != tasks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(taskCount(), tasks);
}

TEST(TextRectangles, RunsOfLettersNotRulesOrOutlines) {
    // Two words on one baseline, one word below, a ruling line and an empty field's outline.
    Picture picture = draw({480, 240}, Qt::white, Qt::black, 20, {{"File name", {40, 50}}, {"Size", {40, 120}}});
    {
        QPainter p(&picture.image);
        p.fillRect(QRect(20, 80, 440, 1), Qt::black);
        p.setPen(Qt::black);
        p.drawRect(QRect(200, 150, 200, 40));
    }
    const auto rects = detectTextRectangles(asImage(picture.image));
    ASSERT_TRUE(rects);
    ASSERT_EQ(rects->size(), 2u);
    const QRect expected[] = {picture.ink[0], picture.ink[1]};
    for (size_t i = 0; i < 2; ++i) {
        const QRectF box = pixels((*rects)[i], 480, 240);
        EXPECT_NEAR(box.left(), expected[i].left(), 2);
        EXPECT_NEAR(box.right(), expected[i].left() + expected[i].width(), 2);
        EXPECT_NEAR(box.top(), expected[i].top(), 2);
        EXPECT_NEAR(box.bottom(), expected[i].top() + expected[i].height(), 2);
    }
    // A blank picture has no text; an empty one cannot be looked at.
    QImage blank(64, 32, QImage::Format_RGB32);
    blank.fill(Qt::gray);
    EXPECT_EQ(detectTextRectangles(asImage(blank)), std::vector<NormalizedRect>{});
    EXPECT_FALSE(detectTextRectangles(graphics::Image::copying(nullptr, 0, 0, 0, graphics::PixelLayout::bgrx)));
}

}  // namespace
}  // namespace vision
