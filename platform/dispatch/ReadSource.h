#pragma once
#include "platform/dispatch/Source.h"

namespace dispatch {

// Calls its handler while `descriptor` has data to read (or is at its end): after each call, the
// source looks again. data() is the number of bytes waiting, when the descriptor can tell.
// The descriptor must stay open until the cancel handler runs.
class ReadSource final : public Source {
public:
    ReadSource(int descriptor, Queue queue, DescriptorUse use = DescriptorUse::duplicate);
    ReadSource(ReadSource&&) noexcept = default;
    ReadSource& operator=(ReadSource&&) noexcept = default;
};

}  // namespace dispatch
