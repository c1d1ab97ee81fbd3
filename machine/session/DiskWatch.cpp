#include "machine/session/DiskWatch.h"

#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel {

DiskWatch::DiskWatch() : m_lastChange(dispatch::continuousNow()) {}

DiskWatch::~DiskWatch() { stop(); }

void DiskWatch::start(const std::filesystem::path& disk, int64_t usage, std::function<int64_t()> limit,
                      std::function<void(int64_t)> changed) {
    stop();
    int file = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) return;
    int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0 || ::inotify_add_watch(notify, disk.c_str(), IN_MODIFY) < 0) {
        if (notify >= 0) ::close(notify);
        ::close(file);
        return;
    }
    m_file = file;
    m_descriptor = notify;
    m_disk = disk;
    m_usage = usage;
    m_limit = std::move(limit);
    m_changed = std::move(changed);
    m_source.emplace(notify, dispatch::main(), dispatch::DescriptorUse::duplicate);
    std::weak_ptr<DiskWatch> weak = weak_from_this();
    m_source->setEventHandler([weak, notify] {
        // Many writes make one wake-up: the events are only a signal to look.
        char events[4096];
        bool any = false;
        while (::read(notify, events, sizeof events) > 0) any = true;
        if (auto strong = weak.lock(); strong && any) strong->diskExtended();
    });
    m_source->resume();
}

void DiskWatch::stop() {
    if (m_source) {
        m_source->cancel();
        m_source.reset();
    }
    if (m_descriptor >= 0) ::close(m_descriptor);
    if (m_file >= 0) ::close(m_file);
    m_descriptor = m_file = -1;
    m_disk.reset();
}

void DiskWatch::diskExtended() {
    if (dispatch::continuousNow() - m_lastChange < quietTime) {
        struct stat info {};
        if (m_file < 0 || ::fstat(m_file, &info) != 0) return;
        if (int64_t(info.st_blocks) * 512 < m_limit()) return;
    }
    measure();
}

void DiskWatch::measure() {
    if (!m_disk) return;
    int64_t size = int64_t(files::allocatedSize(*m_disk).value_or(0));
    if (size == m_usage) return;
    if (size < m_limit() && dispatch::continuousNow() - m_lastChange < quietTime) return;
    m_usage = size;
    m_lastChange = dispatch::continuousNow();
    m_changed(size);
}

}  // namespace brisel
