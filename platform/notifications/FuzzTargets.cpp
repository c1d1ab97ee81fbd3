#include "platform/notifications/FuzzTargets.h"

#include "platform/notifications/NotificationCenter.h"

namespace brisel {

void fuzzNotificationFrame(std::span<const uint8_t> input) {
    try {
        (void)NotificationCenter::readFrame(input);
    } catch (const NotificationCenter::Failure&) {
    }
}

}  // namespace brisel
