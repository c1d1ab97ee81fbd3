#pragma once
// Follows a running machine's disk file as it grows: the file system tells of each write that
// changes it (inotify), and a new allocated size is reported at most once a second, but at once when
// it reaches the limit. The file is never polled. Main queue only.
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/ReadSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace brisel {

class DiskWatch : public std::enable_shared_from_this<DiskWatch> {
public:
    DiskWatch();
    ~DiskWatch();

    // Watches `disk` (a file that can't be watched leaves the watch as it was).
    void start(const std::filesystem::path& disk, int64_t usage, std::function<int64_t()> limit,
               std::function<void(int64_t)> changed);
    void stop();
    bool isWatching() const { return m_source.has_value(); }

    // The file grew: a report when one is due.
    void diskExtended();
    int64_t usage() const { return m_usage; }

    static constexpr dispatch::Duration quietTime = std::chrono::seconds(1);

private:
    void measure();

    std::optional<dispatch::ReadSource> m_source;
    int m_descriptor = -1;  // the inotify instance
    int m_file = -1;        // the disk, opened for its status only
    std::optional<std::filesystem::path> m_disk;
    std::function<int64_t()> m_limit = [] { return std::numeric_limits<int64_t>::max(); };
    std::function<void(int64_t)> m_changed = [](int64_t) {};
    int64_t m_usage = 0;
    dispatch::ContinuousTime m_lastChange;
};

}  // namespace brisel
