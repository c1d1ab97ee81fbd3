#pragma once
// Helpers of the link tests: a notification center of the test's own and a main queue pumped by hand.
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/tests/MainPump.h"
#include "platform/notifications/NotificationCenter.h"
#include "shared/link/LinkPosting.h"

#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>

namespace brisel::testing {

using dispatch::testing::pumpMainFor;
using dispatch::testing::pumpMainUntil;

// The link's notifications go through a center on a folder of the test's own.
class LinkCenter {
public:
    LinkCenter() : center(std::make_unique<NotificationCenter>(folder / "notifications")) {
        MachineLink::useCenter(center.get());
    }
    ~LinkCenter() { MachineLink::useCenter(nullptr); }
    TemporaryFolder folder;
    std::unique_ptr<NotificationCenter> center;
};

}  // namespace brisel::testing
