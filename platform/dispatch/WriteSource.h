#pragma once
#include "platform/dispatch/Source.h"

namespace dispatch {

// Calls its handler while `descriptor` can take data (or the peer went away). The descriptor must
// stay open until the cancel handler runs.
class WriteSource final : public Source {
public:
    WriteSource(int descriptor, Queue queue, DescriptorUse use = DescriptorUse::duplicate);
    WriteSource(WriteSource&&) noexcept = default;
    WriteSource& operator=(WriteSource&&) noexcept = default;
};

}  // namespace dispatch
