#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

// A container's health: its status ("" without a health check, "starting", "healthy", "unhealthy"),
// the failures in a row that counted, the last five results, and the generation of the check loop
// that may change it (a new start or the process's end retires older loops).
class HealthState {
public:
    std::mutex lock;
    std::string current;
    int failingStreak = 0;
    std::vector<nlohmann::json> history;
    int64_t generation = 0;

    // The "Health" object of container inspection; none without a health check. The caller holds lock.
    std::optional<nlohmann::json> document() const;
    // A result of one check: appends it (five kept) and moves the status; answers the status before.
    std::string record(const nlohmann::json& entry, int exitCode, bool counts, int retries);
};

// A duration of the "Healthcheck" settings: nanoseconds above 0, else the default (seconds).
double healthcheckSeconds(const std::string& key, const nlohmann::json& settings, double fallback);

}  // namespace brisel::containers
