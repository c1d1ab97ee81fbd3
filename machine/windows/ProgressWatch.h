#pragma once
// The progress of a suspend, a running machine's snapshot or a resume: one fraction that only grows,
// shown through the owner's closure at most every 0.1 s (never in the first 0.5 s, only when the
// shown hundredth changes), and one log line with the timing of every step when it ends. Main queue only.
#include "hypervisor/engine/SaveProgress.h"
#include "machine/windows/TransitionProgress.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

class ProgressWatch : public std::enable_shared_from_this<ProgressWatch> {
public:
    enum class Operation { suspend, snapshot, resume };
    static std::optional<Operation> operation(std::string_view text);
    static std::string_view rawValue(Operation operation);

    // The phases of an operation, the 2D switch first when one is needed (never for a resume).
    static std::vector<TransitionProgress::Phase> phases(Operation operation, bool switches);

    // Starts polling and marks the first phase's step now.
    static std::shared_ptr<ProgressWatch> make(Operation operation, bool switches, std::function<void(double)> show);
    ~ProgressWatch();

    void mark(TransitionStep step, double at);
    // A snapshot falling back to a 2D switch after a failed save: new phases above what was reached.
    void restart(bool switches);
    void readEngine();
    // Stops polling and logs the operation's timing with its outcome.
    void finish(const std::string& outcome);

    // The save or restore now running; set by the owner at each attempt (stages taken over: 0).
    std::shared_ptr<korvane::SaveProgress> engine;
    size_t engineStages = 0;

    Operation operation() const { return m_operation; }
    const TransitionProgress& progress() const { return m_progress; }
    const std::vector<std::pair<TransitionStep, double>>& marks() const { return m_marks; }
    std::optional<double> shown() const { return m_shown; }

    static constexpr double quietStart = 0.5;
    static constexpr double showEvery = 0.1;

    // The host's uptime in seconds, on the process's clock.
    static double uptime();

private:
    ProgressWatch(Operation operation, bool switches, std::function<void(double)> show);
    void poll();
    void scheduleNextPoll();

    Operation m_operation;
    TransitionProgress m_progress;
    double m_began;
    std::function<void(double)> m_show;
    std::vector<std::pair<TransitionStep, double>> m_marks;
    int64_t m_ramBytes = 0;
    std::optional<double> m_shown;
    double m_shownAt = 0;
    bool m_polling = false;
};

}  // namespace brisel
