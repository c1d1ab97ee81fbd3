#pragma once
// What the app shell needs of the Hub's runs (the Hub itself lives elsewhere): whether runs are
// waiting or running, which machines they use, the switch that keeps new runs from starting while
// an update waits, and stopping them all.
#include "platform/dispatch/Task.h"

#include <set>
#include <string>
#include <vector>

namespace brisel {

class HubRuns {
public:
    virtual ~HubRuns();
    // A run is waiting, starting or running.
    virtual bool hasActiveRuns() const = 0;
    // A run is starting or running (a waiting one does not count).
    virtual bool hasRunningRuns() const = 0;
    // The identifiers (upper case) of the machines runs use now.
    virtual std::set<std::string> machinesInUse() const = 0;
    // The identifiers (upper case) of the machines of the Hub's machine store, in its order.
    virtual std::vector<std::string> machineIdentifiers() const = 0;
    virtual void setUpdateIsPending(bool pending) = 0;
    virtual bool updateIsPending() const = 0;
    // Stops every waiting and running run; ends when all have ended.
    virtual dispatch::Task<void> stopAll() = 0;
};

}  // namespace brisel
