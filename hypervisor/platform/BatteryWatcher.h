#pragma once
// Follows the host's power source and hands each new reading to a callback on the queue
// "Korvane battery". With KORVANE_BATTERY set the file is read every second and a changed reading
// is delivered; otherwise the host's power-supply class is looked at every few seconds, standing
// in for the power-source notifications of other hosts, and a changed reading is delivered.
#include "hypervisor/platform/BatteryStatus.h"
#include "platform/dispatch/Queue.h"

#include <functional>
#include <memory>
#include <optional>

namespace dispatch {
class TimerSource;
}

namespace korvane {

class BatteryWatcher {
public:
    explicit BatteryWatcher(std::function<void(const BatteryStatus&)> onChange);
    ~BatteryWatcher();
    BatteryWatcher(const BatteryWatcher&) = delete;
    BatteryWatcher& operator=(const BatteryWatcher&) = delete;

    // Synchronously on the watcher's queue: no callback runs after it returns. Safe to repeat.
    void stop();

    // How often the host's power supplies are looked at when no file is named.
    static constexpr int hostIntervalSeconds = 5;

private:
    dispatch::Queue m_queue;
    std::unique_ptr<dispatch::TimerSource> m_timer;
    std::function<void(const BatteryStatus&)> m_onChange;
    BatteryStatus m_last;
};

}  // namespace korvane
