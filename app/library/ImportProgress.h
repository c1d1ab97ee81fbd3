#pragma once
// The library's one long job at a time (an import, a transfer file, a compression): its row's title,
// folder and progress, and the cancel flag its background work polls.
#include "app/library/Observation.h"

#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brisel {

class ImportCancellation {
public:
    bool isCancelled() const {
        std::lock_guard guard(m_lock);
        return m_cancelled;
    }
    void cancel() {
        std::lock_guard guard(m_lock);
        m_cancelled = true;
    }

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

// Main thread only; background work reaches `fraction` through reportFraction and reportThrottled.
class ImportProgress {
public:
    ImportProgress(std::string title, std::optional<std::filesystem::path> folder)
        : title(std::move(title)), folder(std::move(folder)) {}

    const std::string title;
    const std::optional<std::filesystem::path> folder;
    const std::shared_ptr<ImportCancellation> cancellation = std::make_shared<ImportCancellation>();

    double fraction() const { return m_fraction; }
    void setFraction(double fraction) {
        if (fraction == m_fraction) return;
        m_fraction = fraction;
        m_registrar.notify(0);
    }
    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void()> observer) {
        return m_registrar.observe([observer = std::move(observer)](int) { observer(); });
    }

private:
    double m_fraction = 0;
    ObservationRegistrar m_registrar;
};

// From any thread: sets done ÷ total on the main queue, without waiting.
void reportFraction(int64_t done, double total, const std::shared_ptr<ImportProgress>& progress);
// From the job's one background thread: forwards x when it is 1 or at least 0.005 above the last
// value forwarded (kept in `last`).
void reportThrottled(double x, double& last, const std::shared_ptr<ImportProgress>& progress);

}  // namespace brisel
