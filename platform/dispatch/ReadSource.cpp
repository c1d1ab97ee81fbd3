#include "platform/dispatch/ReadSource.h"

#include "platform/dispatch/detail/DescriptorState.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>

namespace dispatch {

namespace detail {
int duplicateForWatching(int descriptor) {
    int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "watch descriptor " + std::to_string(descriptor));
    }
    return copy;
}
}  // namespace detail

ReadSource::ReadSource(int descriptor, Queue queue, DescriptorUse use)
    : Source(std::make_shared<detail::DescriptorState>(
          std::move(queue), use == DescriptorUse::duplicate ? detail::duplicateForWatching(descriptor) : descriptor,
          detail::DescriptorState::Kind::read, use == DescriptorUse::duplicate)) {}

}  // namespace dispatch
