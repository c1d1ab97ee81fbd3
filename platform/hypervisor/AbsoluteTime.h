#pragma once
// The host's absolute time: a monotonic 24 MHz tick count that also drives every guest counter
// (CNTPCT_EL0 shows it, CNTVCT_EL0 shows it minus the vCPU's virtual-timer offset). The timebase
// converts ticks to nanoseconds: ns = ticks × numer ÷ denom.
#include <cstdint>

namespace hypervisor {

struct Timebase {
    uint32_t numer = 125;
    uint32_t denom = 3;
};

inline constexpr uint64_t counterFrequency = 24'000'000;

// Ticks since an arbitrary fixed point in the past (host boot); never goes backwards.
uint64_t absoluteTime();
Timebase timebase();

}  // namespace hypervisor
