#include "app/library/LibraryLog.h"

#include <cstdio>
#include <mutex>

namespace brisel {

namespace {
std::mutex mutex;
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> current;
    return current;
}
}  // namespace

void libraryLog(const std::string& line) {
    std::lock_guard lock(mutex);
    if (sink()) sink()(line);
    else std::fprintf(stderr, "Brisel: %s\n", line.c_str());
}

void setLibraryLogSink(std::function<void(const std::string&)> value) {
    std::lock_guard lock(mutex);
    sink() = std::move(value);
}

}  // namespace brisel
