#pragma once
// Behind the setup cover: the estimate of the time a machine's setup has left, and the watch that
// notices a setup that stopped making progress because the guest waits for the user.
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brisel {

struct SetupEstimate {
    std::string title;
    std::optional<std::pair<dispatch::ContinuousTime, double>> start;

    // A new title, no start yet or progress that went back starts a new measurement; no fraction
    // clears it.
    void update(const std::string& newTitle, std::optional<double> fraction);
    // Whole minutes left, rounded up; none until 30 seconds and 0.03 of progress have passed since the
    // start, and none at or past the end.
    std::optional<int64_t> minutesLeft(std::optional<double> fraction, dispatch::ContinuousTime now) const;
    // The cover's sentence for the machine's name.
    std::string sentence(const std::string& machineName, std::optional<double> fraction,
                         dispatch::ContinuousTime now) const;
};

class SetupWatch : public std::enable_shared_from_this<SetupWatch> {
public:
    static constexpr dispatch::Duration period = std::chrono::seconds(15);
    static constexpr dispatch::Duration stallAfter = std::chrono::seconds(300);
    static constexpr uint64_t growth = 16'000'000;

    // Every 15 seconds while keepWatching answers true: when shouldMeasure does, the disk file must have
    // grown by 16,000,000 bytes since the last reset, else the period counts as idle; 300 idle seconds
    // call onStall and end the watch. Nothing while a watch runs.
    void start(std::filesystem::path diskFile, std::function<bool()> keepWatching, std::function<bool()> shouldMeasure,
               std::function<void()> onStall);
    bool isRunning() const { return m_task.has_value(); }
    // Ends the watch at its next wake-up.
    void cancel();

private:
    static dispatch::Task<void> watch(std::weak_ptr<SetupWatch> owner, uint64_t run, std::filesystem::path diskFile,
                                      std::function<bool()> keepWatching, std::function<bool()> shouldMeasure,
                                      std::function<void()> onStall);
    std::optional<dispatch::TaskHandle> m_task;
    uint64_t m_runs = 0;  // the run a task belongs to: one that was cancelled must not clear its successor
};

}  // namespace brisel
