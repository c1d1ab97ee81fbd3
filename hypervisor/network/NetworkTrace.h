#pragma once
// Trace lines of the network, through the engine's trace writer; tests can catch the lines instead.
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

void writeNetworkTrace(std::string_view category, std::string_view message);
// Replaces the writer (empty: standard error again). For tests.
void setNetworkTraceSink(std::function<void(const std::string& category, const std::string& message)> sink);

}  // namespace korvane
