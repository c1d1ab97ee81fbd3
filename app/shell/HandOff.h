#pragma once
// A second start on a library that is already open brings the running instance forward instead.
#include "platform/workspace/AppActivation.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct RunningInstance {
    pid_t pid = 0;
    std::optional<std::filesystem::path> bundle;
    bool operator==(const RunningInstance&) const = default;
};

// The user's other processes that run the same program as this one.
std::vector<RunningInstance> runningInstances();

// The instance to bring forward: the one that holds this library's lock; else the first whose bundle
// is this app's own; else the first; none when there is none.
std::optional<RunningInstance> chooseInstance(const std::vector<pid_t>& lockHolders,
                                              const std::vector<RunningInstance>& running,
                                              const std::optional<std::filesystem::path>& ownBundle);

// "Brisel is already open (process N) with this library, so this copy quits.\n"
std::string alreadyOpenMessage(std::optional<pid_t> pid);

// A start that found the library locked. The instance that holds the lock is asked to act on the
// start's event; one that is quitting no longer listens, so the start keeps trying the lock and may
// take over when it ends.
class HandOff {
public:
    HandOff(std::filesystem::path root, workspace::ActivationEvent event);
    // Delivers the event to the lock's holder when it listens, waiting up to `timeout` for it to act.
    // True when it acknowledged.
    bool attempt(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The end of a start that did not get the lock: when no holder acknowledged yet, the event goes
    // to the chosen instance (up to `timeout`); the message is written to standard error. Returns the
    // exit status, 0.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<pid_t> chosen() const { return m_chosen; }

private:
    std::filesystem::path m_root;
    workspace::ActivationEvent m_event;
    std::optional<pid_t> m_chosen;
    bool m_delivered = false;
};

}  // namespace brisel
