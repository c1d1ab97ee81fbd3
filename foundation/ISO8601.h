#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

using Date = std::chrono::system_clock::time_point;

enum class ISO8601Fraction { none, milliseconds };

// "2026-12-17T19:32:09Z": UTC, whole seconds; with milliseconds "2026-12-17T19:32:09.250Z". Finer
// parts are dropped, toward the past.
std::string formatISO8601(Date date, ISO8601Fraction fraction = ISO8601Fraction::none);

// Parses "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" / "-HH:MM", with optional
// fractional seconds (".123"). Anything else, including impossible dates, gives nullopt.
std::optional<Date> parseISO8601(std::string_view text);

}
