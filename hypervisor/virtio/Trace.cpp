#include "hypervisor/virtio/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace korvane {

namespace {
std::chrono::steady_clock::time_point traceStart() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}
}  // namespace

void writeTrace(std::string_view category, std::string_view message) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - traceStart()).count();
    std::string line;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f [", seconds);
    line += stamp;
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool traceListNames(std::string_view list, std::string_view category) {
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty() && item == category) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool traceEnabled(std::string_view category) {
    static const std::string list = [] {
        const char* value = std::getenv("KORVANE_TRACE");
        return std::string(value ? value : "");
    }();
    return traceListNames(list, category);
}

}  // namespace korvane
