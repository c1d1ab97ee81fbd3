#pragma once
#include "platform/dispatch/Source.h"

#include <sys/types.h>

namespace dispatch {

// Calls its handler once, when process `pid` exits. It does not reap the process. Throws
// std::system_error when there is no such process.
class ProcessSource final : public Source {
public:
    ProcessSource(pid_t pid, Queue queue);
    ProcessSource(ProcessSource&&) noexcept = default;
    ProcessSource& operator=(ProcessSource&&) noexcept = default;
};

}  // namespace dispatch
