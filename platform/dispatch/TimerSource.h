#pragma once
#include "platform/dispatch/Source.h"

#include <optional>

namespace dispatch {

// A one-shot or repeating timer on the process's clock (the clock current when it was made).
class TimerSource final : public Source {
public:
    explicit TimerSource(Queue queue = global());
    TimerSource(TimerSource&&) noexcept = default;
    TimerSource& operator=(TimerSource&&) noexcept = default;

    // Fires at `deadline`, then every `repeating` interval when one is given; each firing may come
    // up to `leeway` late. Scheduling again replaces the previous schedule. Missed firings of a
    // repeating timer are merged: data() counts them.
    void schedule(Time deadline, std::optional<Duration> repeating = std::nullopt, Duration leeway = {}) const;
    void schedule(Duration delay, std::optional<Duration> repeating = std::nullopt, Duration leeway = {}) const;
};

}  // namespace dispatch
