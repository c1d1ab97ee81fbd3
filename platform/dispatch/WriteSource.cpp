#include "platform/dispatch/WriteSource.h"

#include "platform/dispatch/detail/DescriptorState.h"

namespace dispatch {

namespace detail {
int duplicateForWatching(int descriptor);
}

WriteSource::WriteSource(int descriptor, Queue queue)
    : Source(std::make_shared<detail::DescriptorState>(std::move(queue), detail::duplicateForWatching(descriptor),
                                                       detail::DescriptorState::Kind::write)) {}

}  // namespace dispatch
