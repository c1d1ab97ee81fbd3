#include "app/shell/Wakefulness.h"

#include "platform/power/IdleSleepInhibitor.h"

namespace brisel {

std::function<std::shared_ptr<void>(const std::string&)> Wakefulness::beginActivity = [](const std::string& reason) {
    return std::shared_ptr<void>(power::IdleSleepInhibitor::acquire(reason));
};

void Wakefulness::begin() {
    if (m_activity) return;
    m_activity = beginActivity(m_reason);
    // Without an inhibitor the work runs all the same; there is nothing to end later.
}

void Wakefulness::end() { m_activity.reset(); }

}  // namespace brisel
