#pragma once
// Windows' own GPU timeout, as the Windows guest tools report it: after how long Windows resets its
// display driver for work that didn't finish, or never.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

class WindowsGPUTimeout {
public:
    static WindowsGPUTimeout after(std::chrono::nanoseconds duration) { return WindowsGPUTimeout(duration); }
    static WindowsGPUTimeout never() { return WindowsGPUTimeout(std::nullopt); }

    // The value of the tools' "gpu-timeout " line: "none" is never, a whole number of seconds N ≥ 1
    // is after N seconds; anything else (empty, not a number, below 1) is nothing.
    static std::optional<WindowsGPUTimeout> parse(std::string_view value);

    bool isNever() const { return !m_duration; }
    // The duration of `after`; nothing for `never`.
    std::optional<std::chrono::nanoseconds> duration() const { return m_duration; }
    bool operator==(const WindowsGPUTimeout&) const = default;

private:
    explicit WindowsGPUTimeout(std::optional<std::chrono::nanoseconds> duration) : m_duration(duration) {}
    std::optional<std::chrono::nanoseconds> m_duration;
};

// How long the guest's fences may wait, in nanoseconds: nothing reported → 0, never → 2^64 − 1,
// after d → the whole seconds of d, at least 1, times 10^9.
uint64_t guestFenceTimeoutNanoseconds(const std::optional<WindowsGPUTimeout>& timeout);

}  // namespace korvane
