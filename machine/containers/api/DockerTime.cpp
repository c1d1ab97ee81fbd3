#include "machine/containers/api/DockerTime.h"

#include "foundation/FoundationError.h"
#include "foundation/Hex.h"
#include "foundation/ISO8601.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sys/random.h>

namespace brisel::containers {

std::string makeDockerID() {
    uint8_t bytes[32];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FoundationError::system("read random bytes", errno);
        filled += size_t(got);
    }
    return hexString(bytes);
}

std::string dockerTime(std::chrono::system_clock::time_point time) {
    return formatISO8601(time, ISO8601Fraction::milliseconds);
}

std::optional<std::chrono::system_clock::time_point> parseDockerTime(std::string_view text) {
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && std::isfinite(seconds) &&
        std::fabs(seconds) < 1e11) {
        auto since = std::chrono::duration<double>(seconds);
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
    }
    return parseISO8601(text);
}

}  // namespace brisel::containers

namespace brisel::containers {

std::optional<std::chrono::system_clock::time_point> untilDate(std::string_view text,
                                                               std::chrono::system_clock::time_point now) {
    if (auto time = parseDockerTime(text)) return time;
    if (text.empty()) return std::nullopt;
    double unit = text.back() == 's' ? 1 : text.back() == 'm' ? 60 : text.back() == 'h' ? 3600 : 0;
    if (unit == 0) return std::nullopt;
    std::string_view number = text.substr(0, text.size() - 1);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
        return std::nullopt;
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(value * unit));
}

}  // namespace brisel::containers
