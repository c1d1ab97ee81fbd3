#pragma once
// The one trace-line writer of the module: "%8.3f [category] message" on standard error, with the
// seconds counted from the process's first trace line; and the KORVANE_TRACE switch that turns
// the detailed categories on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace korvane {

// Whether a KORVANE_TRACE value lists the category: split at ",", empty parts dropped, exact
// comparison (no trimming, case matters).
inline bool traceListContains(std::string_view list, std::string_view category) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view part = list.substr(0, comma);
        if (!part.empty() && part == category) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Whether KORVANE_TRACE lists the category now; owners read it once, when they are made.
inline bool traceEnabled(std::string_view category) {
    const char* value = std::getenv("KORVANE_TRACE");
    return value && traceListContains(value, category);
}

inline void writeTrace(std::string_view category, std::string_view message) {
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static bool started = false;
    static Clock::time_point reference;
    Clock::time_point now = Clock::now();
    std::lock_guard guard(lock);
    if (!started) {
        reference = now;
        started = true;
    }
    double seconds = std::chrono::duration<double>(now - reference).count();
    std::fprintf(stderr, "%8.3f [%.*s] %.*s\n", seconds, int(category.size()), category.data(), int(message.size()),
                 message.data());
}

}  // namespace korvane
