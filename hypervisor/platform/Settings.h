#pragma once
// The module's KORVANE_ environment settings that are read while objects are created, and the
// module-wide renderer-creation lock. Each owner reads a setting once and keeps its own copy.
#include "hypervisor/device/Trace.h"

#include <mutex>
#include <string_view>

namespace korvane {

enum class WriteThroughSync { none, barrier, full };

// The KORVANE_TRACE switch (traceEnabled, traceListContains) comes with the trace writer.

// KORVANE_BLUETOOTH_ATT_PACE_MS in seconds; 0.015 when absent or not a number.
double attPace();
// KORVANE_FUA_SYNC: "none", "barrier" or "full" (exact); anything else selects none.
WriteThroughSync writeThroughSync();

// Held while a GPU renderer is created so that no two are set up at once; never destroyed.
std::mutex& rendererCreationLock();

}  // namespace korvane
