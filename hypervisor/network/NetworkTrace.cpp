#include "hypervisor/network/NetworkTrace.h"

#include <mutex>

#include "hypervisor/device/Trace.h"

namespace korvane {

namespace {
std::mutex sinkLock;
std::function<void(const std::string&, const std::string&)> traceSink;
}  // namespace

void writeNetworkTrace(std::string_view category, std::string_view message) {
    {
        std::lock_guard guard(sinkLock);
        if (traceSink) {
            traceSink(std::string(category), std::string(message));
            return;
        }
    }
    writeTrace(category, message);
}

void setNetworkTraceSink(std::function<void(const std::string&, const std::string&)> sink) {
    std::lock_guard guard(sinkLock);
    traceSink = std::move(sink);
}

}  // namespace korvane
