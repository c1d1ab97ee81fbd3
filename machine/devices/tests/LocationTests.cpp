#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/devices/LocationSource.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

TEST(MacLocation, GuestJSONHasSortedNumbersAndAltitudeOnlyWhenKnown) {
    MacLocation place;
    place.latitude = 52.5;
    place.longitude = 13.25;
    place.accuracy = 30;
    place.speed = 3;
    EXPECT_EQ(place.guestJSON(), R"({"accuracy":30.0,"lat":52.5,"lon":13.25})");
    place.altitude = 34.5;
    EXPECT_EQ(place.guestJSON(), R"({"accuracy":30.0,"alt":34.5,"lat":52.5,"lon":13.25})");
}

TEST(LocationFixture, Lines) {
    const struct {
        const char* line;
        bool reads;
    } cases[] = {
        {R"({"latitude": 1, "longitude": 2, "accuracy": 5})", true},
        {R"({"latitude": 1, "longitude": 2, "accuracy": 5, "altitude": 3, "time": "2026-01-02T03:04:05Z"})", true},
        {R"({"problem": "denied"})", true},
        {R"({"problem": "unknown"})", true},
        {R"({"problem": "maybe"})", false},
        {R"({"latitude": "1", "longitude": 2, "accuracy": 5})", false},
        {R"({"latitude": 91, "longitude": 2, "accuracy": 5})", false},
        {R"({"latitude": 1, "longitude": 2})", false},
        {R"({"latitude": 1, "longitude": 2, "accuracy": 5, "time": 12})", false},
        {R"([1, 2])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string why;
        EXPECT_EQ(parseLocationFixture(c.line, &why).has_value(), c.reads) << why;
    }
}

class LocationTiming : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("brisel-places-" + std::to_string(getpid()));
    std::vector<double> latitudes;
    int changes = 0;

    void write(const std::string& text) { std::ofstream(file) << text; }
    void TearDown() override { std::filesystem::remove(file); }
    void watch(LocationSource& source) {
        source.onPlace = [this](const MacLocation& place) { latitudes.push_back(place.latitude); };
        source.onChange = [this] { ++changes; };
    }
};

TEST_F(LocationTiming, PlacesArriveOneASecondAndStopTwoSecondsAfterUse) {
    write("{\"latitude\": 1, \"longitude\": 0, \"accuracy\": 5}\nbroken\n"
          "{\"latitude\": 2, \"longitude\": 0, \"accuracy\": 5}\n{\"latitude\": 3, \"longitude\": 0, \"accuracy\": 5}\n");
    LocationSource source(makeFixtureLocationFeed(file.string()));
    watch(source);
    source.startUse(LocationAccuracy::exact);
    dispatch::settle();
    EXPECT_TRUE(source.isInUse());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(latitudes, std::vector<double>{1});
    clock->advance(1s);
    EXPECT_EQ(latitudes, (std::vector<double>{1, 2}));

    // A use that ends and starts again within 2 seconds keeps the source running.
    source.finishUse();
    clock->advance(1500ms);
    source.startUse(LocationAccuracy::city);
    clock->advance(1s);
    EXPECT_TRUE(source.isInUse());
    EXPECT_EQ(latitudes, (std::vector<double>{1, 2, 3, 1, 2}));  // the feed restarted
    source.finishUse();
    source.finishUse();  // no second pending stop
    clock->advance(1999ms);
    EXPECT_TRUE(source.isInUse());
    clock->advance(1ms);
    EXPECT_FALSE(source.isInUse());
    EXPECT_EQ(changes, 2);
    size_t seen = latitudes.size();
    clock->advance(10s);
    EXPECT_EQ(latitudes.size(), seen);
}

TEST_F(LocationTiming, ACachedFixYoungerThan120SecondsIsGivenAtOnce) {
    write("{\"latitude\": 7, \"longitude\": 0, \"accuracy\": 5}\n");
    LocationSource source(makeFixtureLocationFeed(file.string()));
    watch(source);
    source.startUse(LocationAccuracy::exact);
    dispatch::settle();
    source.stop();
    write("{\"problem\": \"unknown\"}\n");  // the next start brings no place of its own
    clock->advance(119s);
    latitudes.clear();
    source.startUse(LocationAccuracy::exact);
    EXPECT_EQ(latitudes, std::vector<double>{7});  // at once, before the feed answers
    dispatch::settle();
    EXPECT_EQ(source.problem(), LocationSource::Problem::unknown);
    source.stop();
    clock->advance(2s);
    latitudes.clear();
    source.startUse(LocationAccuracy::exact);
    EXPECT_TRUE(latitudes.empty());
}

TEST_F(LocationTiming, HeldStopsUpdatesAndReleaseRestartsThem) {
    write("{\"latitude\": 1, \"longitude\": 0, \"accuracy\": 5}\n{\"latitude\": 2, \"longitude\": 0, \"accuracy\": 5}\n"
          "{\"latitude\": 3, \"longitude\": 0, \"accuracy\": 5}\n");
    LocationSource source(makeFixtureLocationFeed(file.string()));
    watch(source);
    source.setHeld(true);
    source.startUse(LocationAccuracy::exact);
    clock->advance(5s);
    EXPECT_TRUE(latitudes.empty());
    EXPECT_TRUE(source.isInUse());
    source.setHeld(false);
    dispatch::settle();
    EXPECT_EQ(latitudes, std::vector<double>{1});
    source.setHeld(true);
    clock->advance(5s);
    EXPECT_EQ(latitudes, std::vector<double>{1});
}

TEST_F(LocationTiming, ProblemsAreReportedAndClearedByAPlace) {
    write("{\"problem\": \"denied\"}\n{\"latitude\": 4, \"longitude\": 0, \"accuracy\": 5}\n");
    LocationSource source(makeFixtureLocationFeed(file.string()));
    watch(source);
    source.startUse(LocationAccuracy::exact);
    dispatch::settle();
    EXPECT_EQ(source.problem(), LocationSource::Problem::denied);
    EXPECT_EQ(changes, 2);
    clock->advance(1s);
    EXPECT_FALSE(source.problem());
    EXPECT_EQ(changes, 3);
}

TEST_F(LocationTiming, WithoutALocationServiceTheUseIsDenied) {
    LocationSource source(makeNoLocationFeed());
    watch(source);
    source.startUse(LocationAccuracy::city);
    dispatch::settle();
    EXPECT_EQ(source.problem(), LocationSource::Problem::denied);
    EXPECT_TRUE(latitudes.empty());
}

}  // namespace
}  // namespace brisel
