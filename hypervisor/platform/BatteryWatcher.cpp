#include "hypervisor/platform/BatteryWatcher.h"

#include "platform/dispatch/TimerSource.h"

#include <chrono>
#include <cstdlib>

namespace korvane {

BatteryWatcher::BatteryWatcher(std::function<void(const BatteryStatus&)> onChange)
    : m_queue("Korvane battery"), m_onChange(std::move(onChange)) {
    // The owner takes the first reading itself; only changes after it are delivered.
    m_last = BatteryStatus::now();
    auto interval = std::getenv("KORVANE_BATTERY") ? std::chrono::seconds(1) : std::chrono::seconds(hostIntervalSeconds);
    m_timer = std::make_unique<dispatch::TimerSource>(m_queue);
    m_timer->setEventHandler([this] {
        BatteryStatus reading = BatteryStatus::now();
        if (reading == m_last) return;
        m_last = reading;
        if (m_onChange) m_onChange(reading);
    });
    m_timer->schedule(dispatch::Duration(interval), dispatch::Duration(interval));
    m_timer->resume();
}

BatteryWatcher::~BatteryWatcher() { stop(); }

void BatteryWatcher::stop() {
    if (m_queue.isCurrent()) {
        if (m_timer) m_timer->cancel();
        return;
    }
    m_queue.sync([this] {
        if (m_timer) m_timer->cancel();
    });
    // Destroying the source waits for a handler call still running elsewhere.
    m_timer.reset();
}

}  // namespace korvane
