#pragma once
#include "platform/dispatch/Source.h"

#include <initializer_list>

namespace dispatch {

// Blocks `signals` in the calling thread, so that they reach signal sources instead of a handler or
// their default action. A program's main calls it first, before any thread starts (threads inherit
// the mask). This library's own threads block every asynchronous signal anyway.
void blockSignalsForSources(std::initializer_list<int> signals);

// Calls its handler when the process receives `signal`; data() counts the deliveries merged into
// the call. Several sources may watch one signal: each sees every delivery. Only signals sent to
// the process (kill, not a thread-directed raise) are seen. The signal should be blocked with
// blockSignalsForSources; setting its disposition to "ignore" as well does no harm.
class SignalSource final : public Source {
public:
    SignalSource(int signal, Queue queue);
    SignalSource(SignalSource&&) noexcept = default;
    SignalSource& operator=(SignalSource&&) noexcept = default;
};

}  // namespace dispatch
