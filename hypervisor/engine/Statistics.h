#pragma once
// The text of one statistics line: the eight most frequent exit reasons since the last line.
#include <cstdint>
#include <map>
#include <string>

namespace korvane {

std::string statisticsLine(const std::map<std::string, int64_t>& counts, uint64_t lastPC, uint64_t lastAddress);

}  // namespace korvane
