#include "hypervisor/gpu/WindowsGPUTimeout.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace korvane {

std::optional<WindowsGPUTimeout> WindowsGPUTimeout::parse(std::string_view value) {
    if (value == "none") return never();
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // More seconds than nanoseconds can count are kept as the longest duration there is.
    constexpr uint64_t largest = uint64_t(std::numeric_limits<int64_t>::max()) / 1'000'000'000;
    if (error == std::errc::result_out_of_range) seconds = largest;
    else if (error != std::errc() || end != value.data() + value.size() || seconds < 1) return std::nullopt;
    return after(std::chrono::seconds(std::min(seconds, largest)));
}

uint64_t guestFenceTimeoutNanoseconds(const std::optional<WindowsGPUTimeout>& timeout) {
    if (!timeout) return 0;
    if (timeout->isNever()) return std::numeric_limits<uint64_t>::max();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout->duration()).count();
    return uint64_t(std::max<int64_t>(seconds, 1)) * 1'000'000'000;
}

}  // namespace korvane
