#pragma once
#include <cstdint>

namespace virtualization {

// The smallest memory a machine may be given.
inline constexpr uint64_t minimumAllowedMemorySize = 128ull << 20;
// The largest: guest memory is mapped without reserving it, but no machine gets more than this host has.
uint64_t maximumAllowedMemorySize();
// This host's physical memory in bytes.
uint64_t physicalMemory();

}  // namespace virtualization
