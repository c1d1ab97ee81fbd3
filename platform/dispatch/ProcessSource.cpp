#include "platform/dispatch/ProcessSource.h"

#include "platform/dispatch/detail/DescriptorState.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace dispatch {

namespace {
int openProcess(pid_t pid) {
    int descriptor = int(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor >= 0) fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "watch process " + std::to_string(pid));
    }
    return descriptor;
}
}  // namespace

ProcessSource::ProcessSource(pid_t pid, Queue queue)
    : Source(std::make_shared<detail::DescriptorState>(std::move(queue), openProcess(pid),
                                                       detail::DescriptorState::Kind::process)) {}

}  // namespace dispatch
