#include "hypervisor/engine/Statistics.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace korvane {

std::string statisticsLine(const std::map<std::string, int64_t>& counts, uint64_t lastPC, uint64_t lastAddress) {
    std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > 8) sorted.resize(8);
    std::string joined;
    for (const auto& [reason, count] : sorted) joined += (joined.empty() ? "" : " ") + reason + "=" + std::to_string(count);
    char tail[96];
    std::snprintf(tail, sizeof tail, " | PC 0x%llx last address 0x%llx", (unsigned long long)lastPC,
                  (unsigned long long)lastAddress);
    return "stats: " + joined + tail;
}

}  // namespace korvane
