#include "hypervisor/engine/DisplayLayoutState.h"
#include "hypervisor/engine/DisplayPlaceRecord.h"
#include "foundation/JSONRecord.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace korvane {
namespace {

TEST(DisplayLayout, PlacesAreKeptAsKeyedRecords) {
    const DisplayPlace place{2, -1920, 40, 1280, 1024};
    const nlohmann::json json = displayPlaceRecord(place);
    EXPECT_EQ(json, nlohmann::json::parse(R"({"display": 2, "x": -1920, "y": 40, "width": 1280, "height": 1024})"));
    EXPECT_EQ(displayPlaceFromRecord(json), place);

    const struct {
        const char* name;
        const char* text;
        const char* key;
    } bad[] = {
        {"missing height", R"({"display": 2, "x": 0, "y": 0, "width": 1})", "height"},
        {"fraction", R"({"display": 2, "x": 0.5, "y": 0, "width": 1, "height": 1})", "x"},
        {"text", R"({"display": "2", "x": 0, "y": 0, "width": 1, "height": 1})", "display"},
        {"past 64 bits", R"({"display": 2, "x": 0, "y": 18446744073709551615, "width": 1, "height": 1})", "y"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        try {
            displayPlaceFromRecord(nlohmann::json::parse(c.text));
            ADD_FAILURE() << "decoded";
        } catch (const brisel::JSONRecord::Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.key), std::string::npos) << failure.what();
        }
    }
}

TEST(DisplayLayout, SizesAndPercentages) {
    EXPECT_EQ(clampDisplaySize(5287, 2974, acceleratedPixelCap), (DisplaySize{5280, 2974}));
    EXPECT_EQ(clampDisplaySize(100, 100, acceleratedPixelCap), (DisplaySize{640, 480}));
    EXPECT_EQ(clampDisplaySize(9000, 9000, basicPixelCap), (DisplaySize{7680, 2184}));

    auto [fitted, f] = fitPixelCap(7680, 4320, acceleratedPixelCap);
    EXPECT_EQ(fitted, (DisplaySize{5287, 2974}));
    EXPECT_NEAR(f, 0.68853, 1e-5);
    EXPECT_EQ(fitPixelCap(3840, 4096, acceleratedPixelCap).second, 1.0) << "exactly the cap stays";
    // Sides far beyond any display are bounded before they are multiplied.
    const int64_t huge = std::numeric_limits<int64_t>::max();
    auto [bounded, g] = fitPixelCap(huge, huge, acceleratedPixelCap);
    EXPECT_LE(bounded.width * bounded.height, acceleratedPixelCap);
    EXPECT_GT(g, 0.0);

    const struct { double scale; int64_t percent; } cases[] = {
        {1.0, 100}, {1.125, 100}, {2.4, 250}, {6.0, 500}, {0.688, 100}, {1.9, 200}, {0.0, 100}};
    for (const auto& c : cases) EXPECT_EQ(nearestPercent(c.scale), c.percent) << c.scale;
}

TEST(DisplayLayout, AgentLines) {
    DisplayLayoutState state;
    EXPECT_EQ(state.displaysMessage(true), std::nullopt) << "nothing asked yet";
    state.agentDisplay = {{2560, 1440, 200}};
    EXPECT_EQ(state.displaysMessage(false), "display 2560 1440 200");
    EXPECT_EQ(state.displaysMessage(false), "display 2560 1440 200") << "the legacy line goes every time";
    EXPECT_EQ(state.displaysMessage(true), "displays 1 1 2560 1440 200 0 0");
    EXPECT_EQ(state.displaysMessage(true), std::nullopt) << "unchanged";
    state.moreDisplayRequests[1] = {1920, 1080, 1.0, std::nullopt};
    EXPECT_EQ(state.displaysMessage(true), "displays 2 2 2560 1440 200 0 0 1920 1080 100 2560 0");
    state.layoutWaitsForFeatures = true;
    state.lastLayout.reset();
    EXPECT_EQ(state.displaysMessage(true), std::nullopt);

    DisplayLayoutState third;
    third.agentDisplay = {{1920, 1080, 100}};
    third.moreDisplayRequests[3] = {1024, 768, 1.0, std::nullopt};
    EXPECT_EQ(third.displaysMessage(true), "displays 1 4 1920 1080 100 0 0 0 0 0 0 0 0 0 0 0 0 1024 768 100 1920 0");
}

TEST(DisplayLayout, ReportedPlacesWinOnlyWhenComplete) {
    DisplayLayoutState state;
    state.agentDisplay = {{1920, 1080, 100}};
    state.moreDisplayRequests[1] = {1280, 1024, 1.0, std::nullopt};
    ASSERT_TRUE(state.displaysMessage(true));
    state.reportedPlaces = {{0, {0, 100, 100, 1920, 1080}}, {2, {2, 0, 0, 800, 600}}};
    auto places = state.displayPlaces();
    EXPECT_EQ(places, state.askedPlaces);
    EXPECT_EQ(places.size(), 2u);
    state.reportedPlaces[1] = {1, 100, 1180, 1280, 1024};
    places = state.displayPlaces();
    EXPECT_EQ(places.at(1), (DisplayPlace{1, 100, 1180, 1280, 1024}));
    EXPECT_FALSE(places.contains(2));
    // The arrangement takes reported places relative to display 0's reported origin.
    EXPECT_NE(state.displaysMessage(true)->find("1280 1024 100 0 1080"), std::string::npos);
}

}  // namespace
}  // namespace korvane
