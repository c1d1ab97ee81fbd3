#include "hypervisor/network/NetworkTrace.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace korvane {

namespace {
std::mutex traceLock;
std::function<void(const std::string&, const std::string&)> traceSink;
}  // namespace

void writeNetworkTrace(std::string_view category, std::string_view message) {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point reference = Clock::now();
    double seconds = std::chrono::duration<double>(Clock::now() - reference).count();
    std::lock_guard guard(traceLock);
    if (traceSink) {
        traceSink(std::string(category), std::string(message));
        return;
    }
    std::fprintf(stderr, "%8.3f [%.*s] %.*s\n", seconds, int(category.size()), category.data(), int(message.size()),
                 message.data());
}

void setNetworkTraceSink(std::function<void(const std::string&, const std::string&)> sink) {
    std::lock_guard guard(traceLock);
    traceSink = std::move(sink);
}

}  // namespace korvane
