#include "machine/app/SetupMask.h"

#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"

#include <cmath>

namespace brisel {

void SetupEstimate::update(const std::string& newTitle, std::optional<double> fraction) {
    if (!fraction) {
        start.reset();
        return;
    }
    if (newTitle == title && start && *fraction >= start->second) return;
    title = newTitle;
    start = std::pair{dispatch::continuousNow(), *fraction};
}

std::optional<int64_t> SetupEstimate::minutesLeft(std::optional<double> fraction, dispatch::ContinuousTime now) const {
    if (!fraction || !start || *fraction >= 1) return std::nullopt;
    double elapsed = std::chrono::duration<double>(now - start->first).count();
    double gained = *fraction - start->second;
    if (elapsed < 30 || gained < 0.03) return std::nullopt;
    double remaining = (1 - *fraction) * elapsed / gained;
    return int64_t(std::ceil(remaining / 60));
}

std::string SetupEstimate::sentence(const std::string& machineName, std::optional<double> fraction,
                                    dispatch::ContinuousTime now) const {
    const std::string opening = "Sit back, Brisel is getting “" + machineName + "” ready for you";
    auto minutes = minutesLeft(fraction, now);
    if (!minutes) return opening + ".";
    if (*minutes > 1) return opening + " in about " + std::to_string(*minutes) + " minutes.";
    return opening + " in less than a minute.";
}

void SetupWatch::start(std::filesystem::path diskFile, std::function<bool()> keepWatching,
                       std::function<bool()> shouldMeasure, std::function<void()> onStall) {
    if (m_task) return;
    m_task = dispatch::spawn(dispatch::main(), watch(weak_from_this(), ++m_runs, std::move(diskFile), std::move(keepWatching),
                                                     std::move(shouldMeasure), std::move(onStall)));
}

void SetupWatch::cancel() {
    if (m_task) m_task->cancel();
    m_task.reset();
}

dispatch::Task<void> SetupWatch::watch(std::weak_ptr<SetupWatch> owner, uint64_t run, std::filesystem::path diskFile,
                                       std::function<bool()> keepWatching, std::function<bool()> shouldMeasure,
                                       std::function<void()> onStall) {
    auto size = [&] { return files::allocatedSize(diskFile).value_or(0); };
    uint64_t baseline = size();
    dispatch::Duration idle{0};
    for (;;) {
        try {
            co_await dispatch::sleep(period);
        } catch (const dispatch::Cancelled&) {
            break;
        }
        if (!keepWatching()) break;
        if (shouldMeasure()) {
            uint64_t now = size();
            // A file that shrinks or can't be read counts as not growing.
            if (now < baseline || now - baseline < growth) {
                idle += period;
            } else {
                idle = dispatch::Duration{0};
                baseline = now;
            }
            if (idle >= stallAfter) {
                onStall();
                break;
            }
        }
    }
    if (auto watch = owner.lock(); watch && watch->m_runs == run) watch->m_task.reset();
}

}  // namespace brisel
