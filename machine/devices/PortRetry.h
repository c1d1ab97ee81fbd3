#pragma once
// Tries port forwards again that could not listen: at once, then after 5 seconds, doubling up to a
// minute, while a failed host port above 1023 is left (lower ports need rights a retry won't bring).
// The problem text is reported only when it changes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace brisel {

class PortRetry {
public:
    // Sets up the forwards and answers the host ports that could not be listened on.
    using Attempt = std::function<std::vector<uint16_t>()>;
    // The new problem text (none when every port listens) and the one reported before.
    using Report = std::function<void(std::optional<std::string> problem, std::optional<std::string> previous)>;

    static constexpr dispatch::Duration firstDelay = std::chrono::seconds(5);
    static constexpr dispatch::Duration longestDelay = std::chrono::seconds(60);

    // Attempts and reports run on `queue` (the main queue unless a caller says otherwise).
    explicit PortRetry(dispatch::Queue queue = dispatch::main());
    ~PortRetry();

    void begin(Attempt attempt, Report report);
    void cancel();

    dispatch::Duration delay() const { return m_delay; }
    const std::optional<std::string>& problem() const { return m_problem; }

    // The sentence for the host ports that could not be forwarded; none when there are none.
    static std::optional<std::string> problemText(const std::vector<uint16_t>& failedPorts);

private:
    void attempt(uint64_t generation);

    dispatch::Queue m_queue;
    Attempt m_attempt;
    Report m_report;
    std::optional<dispatch::TimerSource> m_timer;
    dispatch::Duration m_delay = firstDelay;
    std::optional<std::string> m_problem;
    uint64_t m_generation = 0;
};

}  // namespace brisel
