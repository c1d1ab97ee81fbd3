#include "hypervisor/platform/Settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane {

double attPace() {
    const char* value = std::getenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
    if (!value || !*value) return 0.015;
    // strtod honours the C locale only, which is never changed for numbers here; the whole text
    // must be the number.
    char* end = nullptr;
    double milliseconds = std::strtod(value, &end);
    if (end == value || *end != '\0') return 0.015;
    return milliseconds / 1000;
}

WriteThroughSync writeThroughSync() {
    const char* value = std::getenv("KORVANE_FUA_SYNC");
    if (!value) return WriteThroughSync::none;
    if (std::strcmp(value, "barrier") == 0) return WriteThroughSync::barrier;
    if (std::strcmp(value, "full") == 0) return WriteThroughSync::full;
    return WriteThroughSync::none;
}

std::mutex& rendererCreationLock() {
    static std::mutex* lock = new std::mutex;  // made on first use, never destroyed
    return *lock;
}

}  // namespace korvane
