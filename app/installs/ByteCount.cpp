#include "app/installs/ByteCount.h"

#include <array>
#include <charconv>
#include <cmath>

namespace brisel {

std::string formatByteCount(int64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000 && bytes > -1000) return std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 6> units = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    value /= 1000.0;
    while (std::fabs(value) >= 999.95 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // One decimal, independent of the process locale.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (error != std::errc()) return std::to_string(bytes) + " bytes";
    return std::string(buffer, end) + " " + units[unit];
}

}  // namespace brisel
