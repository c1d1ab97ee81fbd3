#include "platform/workspace/MountWatcher.h"

#include "foundation/FoundationError.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace workspace {

namespace {

void drain(int fd) {
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

MountWatcher::MountWatcher() {
    m_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) throw brisel::FoundationError::system("open /proc/self/mountinfo", errno);
    drain(m_fd);
}

MountWatcher::~MountWatcher() {
    if (m_fd >= 0) ::close(m_fd);
}

bool MountWatcher::takeChange() {
    pollfd watched{m_fd, POLLPRI, 0};
    if (::poll(&watched, 1, 0) <= 0 || !(watched.revents & (POLLPRI | POLLERR))) return false;
    drain(m_fd);
    return true;
}

}  // namespace workspace
