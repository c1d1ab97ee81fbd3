#pragma once
// The per-machine tool server for coding agents. It never touches a socket: carriers hand it one line
// at a time on the main thread (handleLine) and write back the answer it returns; later answers go
// out through the send function each carrier registered for its connection in `senders`. Everything
// here runs on the main thread; timers and tasks hold the server weakly.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "machine/agents/CallerStanding.h"
#include "machine/agents/ElementReferences.h"
#include "machine/agents/VMScreenReading.h"
#include "machine/agents/VMControlBackend.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/WorkItem.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel {

class GuestExecutionRequests;
class VMAgentTools;
class VMScreenTools;

// Ends a text with "." unless it ends in ".", "!" or "?".
std::string finishSentence(const std::string& text);
// brisel_act's twenty action names, in order.
const std::vector<std::string>& actActionNames();

class VMControlServer : public std::enable_shared_from_this<VMControlServer> {
public:
    enum class Origin { mac = 0, guest = 1 };
    using Sender = std::function<void(const std::string& line)>;
    using CallBody = dispatch::Task<std::optional<nlohmann::json>>;

    struct Mask {
        UUID owner;
        Date since;
        std::optional<std::string> message;
        int idleSeconds = 180;
        std::optional<dispatch::WorkItem> idle;
        dispatch::ContinuousTime lastCall;
        bool forCall = false;
    };
    struct Beside {
        Date at;
        std::optional<std::string> agent;
        std::optional<UUID> client;
        bool told = false;
    };
    struct Takeover {
        Date at;
        std::optional<std::string> agent;
    };
    // The brisel_act run in progress (the act engine keeps it here).
    struct ActRun {
        UUID client;
        std::string key;
        bool takenOver = false;
    };

    // brisel_act's parsed actions (VMControlServerAction.h).
    struct Target;
    struct Condition;
    struct Step;
    struct Action;
    struct ActArguments;
    static Action parseAction(const nlohmann::json& value, size_t index);
    // brisel_act's checks, in order, before anything touches the machine.
    ActArguments checkActArguments(const nlohmann::json& arguments, const UUID& client);

    static std::shared_ptr<VMControlServer> make(VMControlBackend backend);
    ~VMControlServer();
    VMControlServer(const VMControlServer&) = delete;
    VMControlServer& operator=(const VMControlServer&) = delete;

    // Lines and clients (carriers).
    std::optional<std::string> handleLine(std::string_view line, const UUID& client, const CallerStanding& caller,
                                          Origin origin);
    void clientDisconnected(const UUID& client);
    std::map<UUID, Sender> senders;

    // Set by the owning session.
    std::shared_ptr<VMAgentTools> agentTools;
    std::shared_ptr<VMScreenTools> screenTools;

    const VMControlBackend& backend() const { return m_backend; }
    GuestExecutionRequests& executions() { return *m_executions; }

    // The catalogue of the fourteen tools, built once per process.
    static const nlohmann::json& tools();
    static const std::set<std::string>& screenToolNames();
    static const std::string& instructionsText();

    // Calls and machine state.
    std::optional<nlohmann::json> startCall(const nlohmann::json& id, const UUID& client, CallBody body);
    void cancelRunningCalls();
    void vmStopped();
    static std::optional<std::string> interruptionMessage(const std::string& state);
    void takeInput(const UUID& client);
    void scheduleRelease();
    void releaseInput();
    // Runs a small command in the guest and waits up to `timeout`; the final answer, or none.
    dispatch::Task<std::optional<nlohmann::json>> runGuestCommand(nlohmann::json arguments, dispatch::Duration timeout,
                                                                  bool administrator);
    // Its stdout when it exited 0.
    dispatch::Task<std::optional<std::string>> guestCommandOutput(nlohmann::json request, dispatch::Duration wait,
                                                                  bool administrator);

    // Tool routing.
    std::optional<nlohmann::json> routeTool(const std::string& name, nlohmann::json arguments, const nlohmann::json& id,
                                            const UUID& client, const CallerStanding& caller);
    nlohmann::json status(const UUID& client, const CallerStanding& caller, int display);
    int chooseDisplay(nlohmann::json& arguments, const UUID& client);
    nlohmann::json addNotices(nlohmann::json result, const UUID& client);

    // The agent mask.
    void maskState();
    std::optional<std::string> inputBlockedReason(const UUID& client) const;
    void maskForCall(const UUID& client, const std::optional<std::string>& message);
    void noteMaskActivity(const UUID& client);
    nlohmann::json maskTool(const nlohmann::json& arguments, const UUID& client);
    void takeMaskDown();
    nlohmann::json maskStatus(const UUID& client) const;
    void forgetMaskClient(const UUID& client);
    void userTookOver(bool stop);
    void takeOver();
    void userDeciding(bool deciding);
    void handBack();
    void letContinue();
    std::optional<std::string> besideNotice(const UUID& client);
    static std::string takeoverText(const Takeover& takeover);
    static std::string besideText(const Beside& beside);
    static std::optional<std::string> agentName(const nlohmann::json* clientInfo);
    // 1 to 1,024 bytes with no line break.
    static bool isOneLinePassword(std::string_view password);

    // State other Parts read and write (main thread).
    std::set<UUID> initialized;
    std::map<UUID, Origin> origins;
    std::optional<UUID> controller;
    VMControlPoint position;
    int positionDisplay = 0;
    int buttons = 0;
    std::vector<VMControlKey> heldKeys;
    std::set<std::string> heldOnPurpose;
    int buttonsOnPurpose = 0;
    std::optional<Mask> mask;
    std::optional<Takeover> takeover;
    std::optional<Beside> beside;
    bool userIsDeciding = false;
    std::map<UUID, std::string> clientNames;
    std::map<UUID, int> clientDisplays;
    std::optional<ActRun> driving;
    int singleEventsRunning = 0;
    std::optional<std::pair<std::string, bool>> layout;  // name, us

    // Called at every initialize (the act engine warms up text recognition and asks the guest's
    // languages once).
    std::function<void(const UUID&)> onInitialize;
    // brisel_status's "screen" and "frame" for a client and display, from the latest frame when there is one.
    std::function<std::optional<nlohmann::json>(const UUID&, int)> screenStatus;
    VMScreenReading screenReading;
    std::map<UUID, ElementReferences> elementRefs;
    std::set<UUID> treeNudged;
    // brisel_tree.
    std::optional<nlohmann::json> runTreeTool(const nlohmann::json& arguments, const nlohmann::json& id,
                                              const UUID& client, int display);
    // Why the screen can't be read as a tree now, or none when it can.
    std::optional<std::string> screenTreeReason() const;
    // The once-per-client hint that this machine reads its screen as a tree.
    std::optional<std::string> treeHint(const UUID& client);
    // Called when the machine stops: the screen stores forget their frames.
    std::function<void()> onStopped;
    // Hooks for the per-client state of the act engine and the screen tree (text and element
    // references, the last frame seen): dropped on a display change and on disconnect.
    std::function<void(const UUID&)> forgetClientScreenState;

    bool hasRunningCalls(const UUID& client) const;
    bool isRunning(const UUID& client, const std::string& key) const;
    // The agent's relay token when the connection proved this guest user.
    std::optional<std::string> relayToken(const UUID& client, std::optional<uint32_t> user) const;

private:
    explicit VMControlServer(VMControlBackend backend);
    struct ExecWait {
        UUID client;
        nlohmann::json id;
        dispatch::WorkItem timer;
        std::optional<std::pair<int64_t, int64_t>> offsets;
        bool binary = false;
    };
    struct RunningCall {
        dispatch::TaskHandle handle;
        uint64_t serial = 0;
    };
    struct RelayToken {
        std::string token;
        uint32_t user = 0;
    };

    std::optional<std::string> handleRequest(const std::string& method, const nlohmann::json& id,
                                             const nlohmann::json& params, const UUID& client,
                                             const CallerStanding& caller, Origin origin);
    void handleNotification(const std::string& method, const nlohmann::json& params, const UUID& client,
                            const CallerStanding& caller, Origin origin);
    std::optional<std::string> initialize(const nlohmann::json& id, const nlohmann::json& params, const UUID& client,
                                          Origin origin);
    std::optional<std::string> toolsCall(const nlohmann::json& id, const nlohmann::json& params, const UUID& client,
                                         const CallerStanding& caller, Origin origin);
    std::optional<std::string> resend(const nlohmann::json& id, const nlohmann::json& params, const UUID& client,
                                      const CallerStanding& caller);
    std::optional<std::string> copy(const nlohmann::json& id, const nlohmann::json& params);
    std::optional<std::string> accountMethod(const std::string& method, const nlohmann::json& id,
                                             const nlohmann::json& params, const UUID& client);
    std::optional<std::string> startAccountTask(const nlohmann::json& id, const UUID& client,
                                                dispatch::Task<nlohmann::json> body);
    void cancelAllJobs();
    std::optional<nlohmann::json> execTool(bool administrator, const nlohmann::json& arguments,
                                           const nlohmann::json& id, const UUID& client, std::optional<uint32_t> user);
    std::optional<nlohmann::json> execResultTool(const nlohmann::json& arguments, const nlohmann::json& id,
                                                 const UUID& client);
    void forgetClientJobs(const UUID& client);
    // Runs `start`, which gets a completion taking the answer line; the line is returned when the
    // completion ran before `start` returned, else sent to the client later. Never both.
    std::optional<std::string> deferredAnswer(const UUID& client,
                                              const std::function<void(std::function<void(std::string)>)>& start);
    void send(const UUID& client, const std::string& line);
    std::optional<nlohmann::json> runScreenTool(const std::string& name, const nlohmann::json& arguments,
                                                const nlohmann::json& id, const UUID& client, int display);
    void restartMaskIdleTimer(int seconds);
    void maskIdleTimerFired();
    std::optional<UUID> agentConcerned() const;
    dispatch::WorkItem afterOnMain(dispatch::Duration delay, std::function<void(VMControlServer&)> work);

    void addExecWait(const UUID& job, const UUID& client, const nlohmann::json& id, long long seconds,
                     std::optional<std::pair<int64_t, int64_t>> offsets, bool binary);
    void answerExecWait(const UUID& job, const std::string& key, const UUID& client);
    void executionFinished(const UUID& job);
    void executionOutput(const UUID& job);
    nlohmann::json startExecution(nlohmann::json arguments, const UUID& client, bool administrator,
                                  std::optional<uint32_t> user);
    long long waitSeconds(const nlohmann::json& arguments, long long defaultValue, const UUID& client) const;

    VMControlBackend m_backend;
    std::shared_ptr<GuestExecutionRequests> m_executions;
    std::map<UUID, std::vector<ExecWait>> m_execWaits;
    std::map<UUID, RelayToken> m_tokens;
    std::map<UUID, std::map<std::string, RunningCall>> m_running;
    uint64_t m_nextCallSerial = 1;
    // Wrong passwords checked lately: brisel/check-account must not become a password oracle.
    std::vector<dispatch::Time> m_wrongPasswords;
    std::optional<dispatch::WorkItem> m_releaseTimer;
};

}  // namespace brisel
