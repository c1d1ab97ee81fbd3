#pragma once
// The one trace-line writer of the module: "%8.3f [category] message" on standard error, with the
// seconds counted from the process's first trace line.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace korvane {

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
