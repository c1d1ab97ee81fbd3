#include "platform/dispatch/WriteSource.h"

#include "platform/dispatch/detail/DescriptorState.h"

namespace dispatch {

namespace detail {
int duplicateForWatching(int descriptor);
}

WriteSource::WriteSource(int descriptor, Queue queue, DescriptorUse use)
    : Source(std::make_shared<detail::DescriptorState>(
          std::move(queue), use == DescriptorUse::duplicate ? detail::duplicateForWatching(descriptor) : descriptor,
          detail::DescriptorState::Kind::write, use == DescriptorUse::duplicate)) {}

}  // namespace dispatch
