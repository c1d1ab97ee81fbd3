#pragma once
// Helpers of the link tests: a notification center of the test's own and a main queue pumped by hand.
#include "foundation/tests/TestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/notifications/NotificationCenter.h"
#include "shared/link/LinkPosting.h"

#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>

namespace brisel::testing {

// Runs main-queue work until `done` holds or `limit` (real time) passes; answers `done()`.
inline bool pumpMainUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd entry{dispatch::mainDescriptor(), POLLIN, 0};
        ::poll(&entry, 1, 10);
        dispatch::drainMain();
    }
    return true;
}

// Runs what the main queue has for `span` (real time), for checks that something did not happen.
inline void pumpMainFor(std::chrono::milliseconds span) {
    pumpMainUntil([] { return false; }, span);
}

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
