#include "shared/model/ByteCountText.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace brisel {

std::string fileByteCountText(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Whole kilobytes, one decimal for megabytes, two from gigabytes on; trailing zeros dropped.
    static constexpr std::array<int, 6> decimals = {0, 1, 2, 2, 2, 2};
    double value = double(bytes) / 1000.0;
    size_t unit = 0;
    while (unit + 1 < units.size()) {
        double scale = std::pow(10.0, decimals[unit]);
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals[unit], value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

}  // namespace brisel
