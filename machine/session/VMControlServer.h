#pragma once
// The machine's agent control server, as the session's status changes reach it: its running tool
// calls, the input agents hold and the guest commands its agents run.
#include "foundation/UUID.h"

#include <map>
#include <optional>
#include <string>

namespace brisel {

class VMControlServer {
public:
    virtual ~VMControlServer();

    virtual void cancelRunningCalls() = 0;
    virtual void releaseInput() = 0;
    // The message for tool calls cut off by a change to the status word, or none.
    virtual std::optional<std::string> interruptionMessage(const std::string& state) const = 0;

    // The guest commands of the server's agents.
    virtual void endRunningExecutions(const std::string& reason) = 0;
    virtual void cancelAllExecutions() = 0;
    // Keeps the commands' deadlines from running out while the machine is paused.
    virtual void setExecutionsPaused(bool paused) = 0;
    // The guest commands whose outcome is known, by job: merged into the session's ended jobs when a run ends.
    virtual std::map<UUID, std::string> endedJobs() const = 0;
    // The machine stopped: the server lets go of the run.
    virtual void vmStopped() = 0;
};

}  // namespace brisel
