#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::containers {

// 64 lower-case hexadecimal digits from 32 random bytes: every id and generated name the engine makes.
std::string makeDockerID();

// The engine's time stamps: ISO 8601 in UTC with milliseconds ("2026-01-02T03:04:05.678Z").
std::string dockerTime(std::chrono::system_clock::time_point time);
// Seconds since 1970 (fractions allowed), or ISO 8601 with or without fractional seconds.
std::optional<std::chrono::system_clock::time_point> parseDockerTime(std::string_view text);
// A prune filter's "until": a time parseDockerTime reads, or a duration before `now` in s, m or h
// ("90s", "1.5m", "24h"); none otherwise.
std::optional<std::chrono::system_clock::time_point> untilDate(std::string_view text,
                                                               std::chrono::system_clock::time_point now);

}  // namespace brisel::containers
