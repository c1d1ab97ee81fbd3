#pragma once
// Whether this machine has a route off itself, and a wait for the routing table to change: what a
// request that waits for connectivity needs. The system's answer comes from netlink.
#include <chrono>
#include <functional>
#include <memory>

namespace http {

class Connectivity {
public:
    virtual ~Connectivity();
    // True when some route leads to an address outside the loopback range.
    virtual bool hasRoute() = 0;
    // Returns when routes or links change, after `limit`, or soon after `stop()` turns true.
    virtual void waitForChange(std::chrono::milliseconds limit, const std::function<bool()>& stop) = 0;

    static std::shared_ptr<Connectivity> system();
};

}  // namespace http
