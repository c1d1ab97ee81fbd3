#pragma once
// For tests that wait for main-queue work without a main loop: the main queue pumped by hand.
#include "platform/dispatch/MainLoop.h"

#include <chrono>
#include <functional>
#include <poll.h>

namespace dispatch::testing {

// Runs main-queue work until `done` holds or `limit` (real time) passes; answers `done()`.
inline bool pumpMainUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd entry{mainDescriptor(), POLLIN, 0};
        ::poll(&entry, 1, 10);
        drainMain();
    }
    return true;
}

// Runs what the main queue has for `span` (real time), for checks that something did not happen.
inline void pumpMainFor(std::chrono::milliseconds span) {
    pumpMainUntil([] { return false; }, span);
}

}  // namespace dispatch::testing
