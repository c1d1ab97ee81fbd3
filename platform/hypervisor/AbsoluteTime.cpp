#include "platform/hypervisor/AbsoluteTime.h"

#include <ctime>

namespace hypervisor {

uint64_t absoluteTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 24 MHz: 3 ticks every 125 ns, split so that nothing overflows for centuries of uptime.
    return uint64_t(now.tv_sec) * counterFrequency + uint64_t(now.tv_nsec) * 3 / 125;
}

Timebase timebase() { return Timebase{}; }

}  // namespace hypervisor
