#include "machine/containers/engine/HealthState.h"

namespace brisel::containers {

std::optional<nlohmann::json> HealthState::document() const {
    if (current.empty()) return std::nullopt;
    return nlohmann::json{{"Status", current}, {"FailingStreak", failingStreak}, {"Log", history}};
}

std::string HealthState::record(const nlohmann::json& entry, int exitCode, bool counts, int retries) {
    std::string before = current;
    history.push_back(entry);
    if (history.size() > 5) history.erase(history.begin(), history.end() - 5);
    if (exitCode == 0) {
        failingStreak = 0;
        current = "healthy";
    } else if (counts) {
        // Failures inside the start period count for nothing.
        ++failingStreak;
        if (failingStreak >= retries) current = "unhealthy";
    }
    return before;
}

double healthcheckSeconds(const std::string& key, const nlohmann::json& settings, double fallback) {
    auto found = settings.find(key);
    if (found == settings.end() || !found->is_number() || found->get<double>() <= 0) return fallback;
    return found->get<double>() / 1e9;
}

}  // namespace brisel::containers
