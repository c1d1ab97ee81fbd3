#pragma once
// One location fix of the host, what the guest is told of it, and the guest side's states and asks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel {

enum class LocationAccuracy { exact, city };

struct MacLocation {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> altitude;
    double accuracy = 0;
    std::optional<double> speed;
    std::optional<double> course;
    std::chrono::system_clock::time_point time;

    // For the guest: {"accuracy", "alt" (when known), "lat", "lon"}, keys sorted, numbers only.
    std::string guestJSON() const;
    bool operator==(const MacLocation&) const = default;
};

// A line of a test-fix file (the file BRISEL_LOCATION names): one JSON object with "latitude",
// "longitude" and "accuracy" (numbers), optionally "altitude", "speed", "course" (numbers) and "time"
// (ISO 8601); or {"problem": "denied" | "unknown"} for the location service's refusal or failure.
struct LocationFixtureLine {
    enum class Problem { denied, unknown };
    std::variant<MacLocation, Problem> value;
};
// None for a line that is neither (a clear reason in `why` when given).
std::optional<LocationFixtureLine> parseLocationFixture(std::string_view line, std::string* why = nullptr);
void fuzzLocationFixture(std::string_view input);

namespace GuestLocation {

struct OldGeoClue {
    std::string version;
    bool operator==(const OldGeoClue&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct NoGeoClue {
    bool operator==(const NoGeoClue&) const = default;
};
struct NoGObject {
    bool operator==(const NoGObject&) const = default;
};
using State = std::variant<OldGeoClue, Ready, NoGeoClue, NoGObject>;

struct Start {
    LocationAccuracy accuracy = LocationAccuracy::exact;
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
using Ask = std::variant<Start, Stop>;

}  // namespace GuestLocation

}  // namespace brisel
