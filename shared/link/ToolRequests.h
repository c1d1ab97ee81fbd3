#pragma once
// Tool requests between machine processes and the main app.
//
// The app's side, ToolRequests: observes requests from the moment it is made, ignores an id it has
// seen, acknowledges each new request at once (a reply with isFinal false), runs the handler the app
// registered for its action and posts the handler's answer as the final reply.
//
// The machine's side, ToolReplyWait: follows the replies to one request, matched by id.
#include "foundation/UUID.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/MachineStatus.h"
#include "shared/link/ToolMessages.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace brisel::MachineLink {

class ToolRequests {
public:
    // Called once with the final reply; may be called later, from the main queue.
    using Respond = std::function<void(ToolReply)>;
    using Handler = std::function<void(const ToolRequest&, Respond)>;

    // The machine the start and stop operations drive, as far as they read it.
    class Machine {
    public:
        // Work on the machine that keeps it from starting.
        enum class Busy { none, installing, moving, compressing };
        virtual ~Machine();
        virtual MachineStatus status() const = 0;
        virtual std::string name() const = 0;
        virtual Busy busy() const = 0;
    };
    // What the machine store does for a start.
    class MachineStore {
    public:
        enum class StartOutcome { started, heldByMacOSLimit };
        virtual ~MachineStore();
        virtual dispatch::Task<StartOutcome> start(Machine& machine, bool recovery, bool inBackground, bool byAgent) = 0;
        // Withdraws the prompt that asks the user which macOS VM to suspend.
        virtual void withdrawLimitPrompt() = 0;
        // Shuts the machine down, or turns it off at once with `force`.
        virtual dispatch::Task<void> stop(Machine& machine, bool force) = 0;
    };

    ToolRequests();
    ~ToolRequests();
    ToolRequests(const ToolRequests&) = delete;
    ToolRequests& operator=(const ToolRequests&) = delete;

    // The handler of an action ("library" → the library tools).
    void setHandler(const std::string& action, Handler handler);

    // Asks the store to start the machine. Throws BriselError (message) when two macOS VMs already run:
    // with `withdrawLimitPrompt` after withdrawing the prompt, else leaving it to the user.
    static dispatch::Task<void> startMachine(MachineStore& store, Machine& machine, bool recovery, bool inBackground,
                                             bool withdrawLimitPrompt, bool byAgent);

    // Starts the machine for an agent (or finds it started) and answers what happened, after waiting up
    // to a minute while it starts. Throws BriselError (message) when it is being installed, moved or
    // compressed, and at the two-macOS-VMs limit (withdrawing the prompt unless the command line asked:
    // its user is there to answer it).
    static dispatch::Task<std::string> startForAgent(MachineStore& store, Machine& machine, bool recovery,
                                                     bool background, bool commandLine);
    // Shuts the machine down (turns it off with `force`) and answers what happened, after waiting up to
    // a minute while it stops.
    static dispatch::Task<std::string> stopForAgent(MachineStore& store, Machine& machine, bool force);

    // Waits while the machine is starting, saving, stopping, taking a snapshot or reverting, looking
    // every 0.2 seconds, until the continuous clock reaches `deadline`.
    static dispatch::Task<void> waitWhileChanging(const Machine& machine, dispatch::ContinuousTime deadline);

private:
    void received(const ToolRequest& request);

    std::set<UUID> m_seen;
    std::map<std::string, Handler> m_handlers;
    Token m_token;
};

// Follows one request's replies; handlers run on the main queue.
class ToolReplyWait {
public:
    explicit ToolReplyWait(UUID request, std::function<void()> changed = {});
    bool acknowledged() const { return m_acknowledged; }
    const std::optional<ToolReply>& finalReply() const { return m_final; }

private:
    UUID m_request;
    bool m_acknowledged = false;
    std::optional<ToolReply> m_final;
    std::function<void()> m_changed;
    Token m_token;
};

}  // namespace brisel::MachineLink
