#include "machine/devices/MacLocation.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/ISO8601.h"

namespace brisel {

std::string MacLocation::guestJSON() const {
    nlohmann::json object = nlohmann::json::object();  // keys sorted
    object["lat"] = latitude;
    object["lon"] = longitude;
    object["accuracy"] = accuracy;
    if (altitude) object["alt"] = *altitude;
    return object.dump();
}

std::optional<LocationFixtureLine> parseLocationFixture(std::string_view line, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<LocationFixtureLine> {
        if (why) *why = reason;
        return std::nullopt;
    };
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return fail("not a JSON object");
    if (auto problem = object.find("problem"); problem != object.end()) {
        if (!problem->is_string()) return fail("\"problem\" is not text");
        if (*problem == "denied") return LocationFixtureLine{LocationFixtureLine::Problem::denied};
        if (*problem == "unknown") return LocationFixtureLine{LocationFixtureLine::Problem::unknown};
        return fail("\"problem\" is neither \"denied\" nor \"unknown\"");
    }
    auto number = [&](const char* key, bool required, std::optional<double>& out) -> bool {
        auto found = object.find(key);
        if (found == object.end()) return !required;
        if (!found->is_number()) return false;
        double value = found->get<double>();
        if (!std::isfinite(value)) return false;
        out = value;
        return true;
    };
    std::optional<double> latitude, longitude, accuracy, altitude, speed, course;
    if (!number("latitude", true, latitude) || !number("longitude", true, longitude) ||
        !number("accuracy", true, accuracy) || !number("altitude", false, altitude) || !number("speed", false, speed) ||
        !number("course", false, course))
        return fail("\"latitude\", \"longitude\" and \"accuracy\" are numbers, as are \"altitude\", \"speed\" and \"course\" when given");
    if (*latitude < -90 || *latitude > 90 || *longitude < -180 || *longitude > 180 || *accuracy < 0)
        return fail("the place is outside the globe or its accuracy is negative");
    MacLocation place;
    place.latitude = *latitude;
    place.longitude = *longitude;
    place.accuracy = *accuracy;
    place.altitude = altitude;
    place.speed = speed;
    place.course = course;
    place.time = std::chrono::system_clock::now();
    if (auto time = object.find("time"); time != object.end()) {
        if (!time->is_string()) return fail("\"time\" is not ISO 8601 text");
        auto parsed = parseISO8601(time->get<std::string>());
        if (!parsed) return fail("\"time\" is not ISO 8601 text");
        place.time = *parsed;
    }
    return LocationFixtureLine{place};
}

void fuzzLocationFixture(std::string_view input) {
    if (auto line = parseLocationFixture(input))
        if (auto* place = std::get_if<MacLocation>(&line->value)) (void)place->guestJSON();
}

}  // namespace brisel
