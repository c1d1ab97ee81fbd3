#include "machine/devices/DeviceLog.h"

#include <cstdio>
#include <mutex>

namespace brisel {

namespace {
std::mutex sinkLock;
std::function<void(const std::string&)> currentSink;
}  // namespace

void deviceLog(std::string_view line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(sinkLock);
        sink = currentSink;
    }
    std::string text(line);
    if (sink) sink(text);
    else std::fprintf(stderr, "%s\n", text.c_str());
}

std::function<void(const std::string&)> setDeviceLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard guard(sinkLock);
    std::swap(sink, currentSink);
    return sink;
}

}  // namespace brisel
