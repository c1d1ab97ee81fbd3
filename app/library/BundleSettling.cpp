#include "app/library/BundleSettling.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace fs = std::filesystem;

namespace brisel {

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point timeOf(const statx_timestamp& stamp) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                        std::chrono::nanoseconds(stamp.tv_nsec)));
}

bool itemSettled(const fs::path& item, Clock::time_point now) {
    struct statx info {};
    if (::statx(AT_FDCWD, item.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return true;
    Clock::time_point created = (info.stx_mask & STATX_BTIME) ? timeOf(info.stx_btime) : now;
    if (created <= Clock::time_point{}) return false;
    if (!(info.stx_mask & STATX_MTIME)) return true;
    return timeOf(info.stx_mtime) < now - std::chrono::seconds(3);
}

}  // namespace

bool isSettled(const fs::path& folder, Clock::time_point now) {
    if (!itemSettled(folder, now)) return false;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return true;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!itemSettled(it->path(), now)) return false;
    }
    return true;
}

Date addedDate(const fs::path& item) {
    struct statx info {};
    if (::statx(AT_FDCWD, item.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME))
        return Date(timeOf(info.stx_btime));
    return Date::min();  // the distant past
}

}  // namespace brisel
