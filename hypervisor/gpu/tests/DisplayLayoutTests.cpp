#include "hypervisor/gpu/DisplayLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using Places = std::map<int64_t, DisplayPlace>;
using Sizes = std::map<int64_t, DisplaySize>;

TEST(DisplayLayout, DecodesTheGuestToolsLine) {
    std::string sixteen = "displays-layout 1 16";
    Places sixteenPlaces;
    for (int i = 0; i < 16; ++i) {
        sixteen += " " + std::to_string(i) + " " + std::to_string(i * 100) + " -5 100 50";
        sixteenPlaces[i] = {i, i * 100, -5, 100, 50};
    }
    const struct {
        const char* name;
        std::string line;
        std::optional<DisplayLayout::Decoded> expected;
    } cases[] = {
        {"example", "displays-layout 3 2 0 0 0 1920 1080 1 1920 0 1280 1024",
         DisplayLayout::Decoded{3, {{0, {0, 0, 0, 1920, 1080}}, {1, {1, 1920, 0, 1280, 1024}}}}},
        {"no displays", "displays-layout 7 0", DisplayLayout::Decoded{7, {}}},
        {"leading number only", "displays-layout 7", std::nullopt},
        {"the word alone", "displays-layout", std::nullopt},
        {"empty", "", std::nullopt},
        {"another word", "display-layout 7 0", std::nullopt},
        {"case matters", "Displays-layout 7 0", std::nullopt},
        {"count 17", "displays-layout 1 17" + sixteen.substr(20) + " 16 0 0 1 1", std::nullopt},
        {"count 16", sixteen, DisplayLayout::Decoded{1, sixteenPlaces}},
        {"negative count", "displays-layout 1 -1", std::nullopt},
        {"one display short", "displays-layout 1 2 0 0 0 640 480", std::nullopt},
        {"extra pieces ignored", "displays-layout 1 1 0 0 0 640 480 junk 9",
         DisplayLayout::Decoded{1, {{0, {0, 0, 0, 640, 480}}}}},
        {"fraction", "displays-layout 1 1 0 0 0 640.5 480", std::nullopt},
        {"hexadecimal", "displays-layout 1 1 0 0x10 0 640 480", std::nullopt},
        {"word", "displays-layout 1 1 0 zero 0 640 480", std::nullopt},
        {"negative display", "displays-layout 1 1 -1 0 0 640 480", std::nullopt},
        {"negative x and signs", "displays-layout -4 1 +0 -1280 +0 1280 -1",
         DisplayLayout::Decoded{-4, {{0, {0, -1280, 0, 1280, -1}}}}},
        {"runs of spaces", "  displays-layout   1  1 0 0 0   640 480  ", DisplayLayout::Decoded{1, {{0, {0, 0, 0, 640, 480}}}}},
        {"tab", "displays-layout 1\t1 0 0 0 640 480", std::nullopt},
        {"carriage return", "displays-layout 1 1 0 0 0 640 480\r", std::nullopt},
        {"later entry wins", "displays-layout 1 2 1 0 0 10 10 1 5 5 20 20",
         DisplayLayout::Decoded{1, {{1, {1, 5, 5, 20, 20}}}}},
        {"64-bit limits", "displays-layout -9223372036854775808 1 9223372036854775807 0 0 1 1",
         DisplayLayout::Decoded{INT64_MIN, {{INT64_MAX, {INT64_MAX, 0, 0, 1, 1}}}}},
        {"past 64 bits", "displays-layout 9223372036854775808 0", std::nullopt},
        {"sign alone", "displays-layout - 0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayLayout::decodeLayout(c.line), c.expected);
    }
}

TEST(DisplayLayout, ArrangeKeepsNeighboursOnTheirSides) {
    const struct {
        const char* name;
        Sizes sizes;
        Places reported;
        Places expected;
    } cases[] = {
        {"right of the primary", {{0, {1920, 1080}}, {1, {1280, 1024}}},
         {{0, {0, 0, 0, 1920, 1080}}, {1, {1, 1920, 0, 1280, 1024}}},
         {{0, {0, 0, 0, 1920, 1080}}, {1, {1, 1920, 0, 1280, 1024}}}},
        {"the primary grows", {{0, {2560, 1440}}, {1, {1280, 1024}}},
         {{0, {0, 0, 0, 1920, 1080}}, {1, {1, 1920, 0, 1280, 1024}}},
         {{0, {0, 0, 0, 2560, 1440}}, {1, {1, 2560, 0, 1280, 1024}}}},
        {"left and lower, reported away from the origin", {{0, {1920, 1080}}, {1, {1280, 1024}}},
         {{0, {0, 500, 500, 1920, 1080}}, {1, {1, 500 - 1280, 600, 1280, 1024}}},
         {{0, {0, 0, 0, 1920, 1080}}, {1, {1, -1280, 100, 1280, 1024}}}},
        {"lower than the primary's new height: clamped to share one row", {{0, {1024, 768}}, {1, {1280, 1024}}},
         {{0, {0, 0, 0, 1920, 1080}}, {1, {1, -1280, 1000, 1280, 1024}}},
         {{0, {0, 0, 0, 1024, 768}}, {1, {1, -1280, 767, 1280, 1024}}}},
        {"below and above", {{0, {800, 600}}, {1, {640, 480}}, {2, {640, 480}}},
         {{0, {0, 0, 0, 800, 600}}, {1, {1, 100, 600, 640, 480}}, {2, {2, -50, -480, 640, 480}}},
         {{0, {0, 0, 0, 800, 600}}, {1, {1, 100, 600, 640, 480}}, {2, {2, -50, -480, 640, 480}}}},
        {"chained through a display placed in the same pass", {{0, {1000, 500}}, {1, {1000, 500}}, {2, {700, 500}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 1000, 0, 1000, 500}}, {2, {2, 2000, 0, 1000, 500}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 1000, 0, 1000, 500}}, {2, {2, 2000, 0, 700, 500}}}},
        {"chained through a higher number: a second pass", {{0, {1000, 500}}, {1, {640, 480}}, {2, {1000, 500}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 2000, 0, 640, 480}}, {2, {2, 1000, 0, 1000, 500}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 2000, 0, 640, 480}}, {2, {2, 1000, 0, 1000, 500}}}},
        {"unreported and empty displays in a row along the top", {{0, {1000, 500}}, {1, {640, 480}}, {2, {800, 600}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 0, 500, 0, 480}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 1000, 0, 640, 480}}, {2, {2, 1640, 0, 800, 600}}}},
        {"attached only to a display no longer wanted", {{0, {1000, 500}}, {2, {640, 480}}},
         {{0, {0, 0, 0, 1000, 500}}, {1, {1, 1000, 0, 500, 500}}, {2, {2, 1500, 0, 640, 480}}},
         {{0, {0, 0, 0, 1000, 500}}, {2, {2, 1000, 0, 640, 480}}}},
        {"no primary", {{1, {640, 480}}}, {}, {}},
        {"nothing reported", {{0, {640, 480}}}, {}, {{0, {0, 0, 0, 640, 480}}}},
        {"hostile reported numbers", {{0, {640, 480}}, {1, {640, 480}}},
         {{0, {0, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}}, {1, {1, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MAX}}},
         {{0, {0, 0, 0, 640, 480}}, {1, {1, 640, 0, 640, 480}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayLayout::arrange(c.sizes, c.reported), c.expected);
        EXPECT_EQ(arrangeDisplays(c.sizes, c.reported), c.expected);
    }
}

TEST(DisplayLayout, PlaceMapsAPointToTheWholeDesktop) {
    const Places two{{0, {0, 0, 0, 1920, 1080}}, {1, {1, 1920, 0, 1920, 1080}}};
    EXPECT_EQ(DisplayLayout::place(1, two, 0, 0), (std::pair{0.5, 0.0}));
    EXPECT_EQ(DisplayLayout::place(0, two, 1, 1), (std::pair{0.5, 1.0}));
    EXPECT_EQ(DisplayLayout::place(1, two, 1.5, -1), (std::pair{1.25, -1.0})) << "fractions outside 0...1 pass through";
    EXPECT_FALSE(DisplayLayout::place(2, two, 0, 0));

    Places withEmpty = two;
    withEmpty[2] = {2, -5000, -5000, 0, 100};
    EXPECT_EQ(DisplayLayout::place(1, withEmpty, 0, 0), (std::pair{0.5, 0.0})) << "an empty display doesn't widen the bounds";
    EXPECT_FALSE(DisplayLayout::place(2, withEmpty, 0, 0));

    const Places stacked{{0, {0, 0, 0, 100, 100}}, {1, {1, 0, -100, 100, 100}}};
    EXPECT_EQ(DisplayLayout::place(0, stacked, 0.5, 0.5), (std::pair{0.5, 0.75}));

    const Places huge{{0, {0, INT64_MIN, 0, INT64_MAX, 1}}, {1, {1, INT64_MAX - 1, 0, 1, 1}}};
    auto far = DisplayLayout::place(1, huge, 0, 0);
    ASSERT_TRUE(far);
    EXPECT_NEAR(far->first, 1.0, 1e-9);
}

TEST(DisplayLayout, ClampsDisplaySizes) {
    EXPECT_EQ(clampDisplaySize(100, 100, basicPixelCap), (DisplaySize{640, 480}));
    EXPECT_EQ(clampDisplaySize(7681, 5000, acceleratedPixelCap), (DisplaySize{7680, 2048}));
    EXPECT_EQ(clampDisplaySize(7681, 5000, basicPixelCap), (DisplaySize{7680, 2184}));
    EXPECT_EQ(clampDisplaySize(1923, 1080, basicPixelCap), (DisplaySize{1920, 1080}));
}

}  // namespace
}  // namespace korvane
