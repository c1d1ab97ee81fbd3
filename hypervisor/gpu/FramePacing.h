#pragma once
// The host display's timing, handed from the screen view through the facade to the GPU, which
// publishes it to the guest driver as pacing words. No value means no pacing.
#include <cstdint>

namespace korvane {

struct FramePacing {
    int64_t refreshes = 1;   // host display refreshes one guest frame should last, at least 1
    double interval = 0;     // seconds between two host display refreshes
    double refreshed = 0;    // the latest host display refresh, in seconds of the host's media clock
    bool operator==(const FramePacing&) const = default;
};

}  // namespace korvane
