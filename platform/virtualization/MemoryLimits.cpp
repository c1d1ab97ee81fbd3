#include "platform/virtualization/MemoryLimits.h"

#include <unistd.h>

#include <algorithm>

namespace virtualization {

uint64_t physicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return uint64_t(pages) * uint64_t(size);
}

uint64_t maximumAllowedMemorySize() { return std::max(physicalMemory(), minimumAllowedMemorySize); }

}  // namespace virtualization
