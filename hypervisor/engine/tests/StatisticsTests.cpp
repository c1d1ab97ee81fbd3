#include "hypervisor/engine/Statistics.h"

#include <gtest/gtest.h>

using namespace korvane;

TEST(Statistics, LineKeepsTheEightMostFrequentReasons) {
    std::map<std::string, int64_t> counts;
    for (int i = 0; i < 30; ++i) counts["reason" + std::to_string(i)] = i + 1;
    std::string line = statisticsLine(counts, 0x40001000, 0x9000000);
    EXPECT_EQ(line, "stats: reason29=30 reason28=29 reason27=28 reason26=27 reason25=26 reason24=25 reason23=24 "
                    "reason22=23 | PC 0x40001000 last address 0x9000000");
    EXPECT_EQ(statisticsLine({}, 0, 0), "stats:  | PC 0x0 last address 0x0");
}
