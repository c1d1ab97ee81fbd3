#include "shared/link/ToolRequests.h"

#include "shared/link/LinkErrors.h"

#include <atomic>

namespace brisel::MachineLink {

using namespace std::chrono_literals;

ToolRequests::Machine::~Machine() = default;
ToolRequests::MachineStore::~MachineStore() = default;

ToolRequests::ToolRequests() {
    m_token = observeToolRequests([this](const ToolRequest& request) { received(request); });
}

ToolRequests::~ToolRequests() = default;

void ToolRequests::setHandler(const std::string& action, Handler handler) {
    m_handlers[action] = std::move(handler);
}

void ToolRequests::received(const ToolRequest& request) {
    if (!m_seen.insert(request.id).second) return;  // asked again: it is under way or answered
    auto post = [](const ToolReply& reply) {
        try {
            postToolReply(reply);
        } catch (const NotificationCenter::Failure& failure) {
            // Too large to travel: the asker is told so rather than left waiting.
            postToolReply({reply.id, false, std::string(failure.what()), true, std::nullopt, std::nullopt});
        }
    };
    post({request.id, true, std::nullopt, false, std::nullopt, std::nullopt});
    auto handler = m_handlers.find(request.action);
    if (handler == m_handlers.end()) {
        post({request.id, false, "Brisel doesn't know the request “" + request.action + "”.", true, std::nullopt,
              std::nullopt});
        return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const UUID id = request.id;
    handler->second(request, [answered, id, post](ToolReply reply) {
        if (answered->exchange(true)) return;
        reply.id = id;
        reply.isFinal = true;
        post(reply);
    });
}

dispatch::Task<void> ToolRequests::startMachine(MachineStore& store, Machine& machine, bool recovery,
                                                bool inBackground, bool withdrawLimitPrompt, bool byAgent) {
    auto outcome = co_await store.start(machine, recovery, inBackground, byAgent);
    if (outcome != MachineStore::StartOutcome::heldByMacOSLimit) co_return;
    if (withdrawLimitPrompt) {
        store.withdrawLimitPrompt();
        throw BriselError::message(
            "Two macOS VMs are running already, as many as macOS allows. Stop or suspend one first.");
    }
    throw BriselError::message(
        "Two macOS VMs are running already, as many as macOS allows. Brisel asks the user which one to suspend.");
}

namespace {

std::string quotedName(const ToolRequests::Machine& machine) {
    return "\u201C" + machine.name() + "\u201D";
}

constexpr auto agentWait = std::chrono::seconds(60);

}  // namespace

dispatch::Task<std::string> ToolRequests::startForAgent(MachineStore& store, Machine& machine, bool recovery,
                                                        bool background, bool commandLine) {
    const std::string name = quotedName(machine);
    switch (machine.busy()) {
    case Machine::Busy::installing:
        throw BriselError::message(name + " is still being installed. Try again when the installation is done.");
    case Machine::Busy::moving: throw BriselError::message(name + " is being moved. Try again when the move is done.");
    case Machine::Busy::compressing:
        throw BriselError::message(name + " is being compressed. Try again when that is done.");
    case Machine::Busy::none: break;
    }
    if (machine.status() == MachineStatus::running) co_return name + " is running already.";
    co_await startMachine(store, machine, recovery, background, !commandLine, true);
    co_await waitWhileChanging(machine, dispatch::continuousNow() + agentWait);
    switch (machine.status()) {
    case MachineStatus::running: co_return name + " is running.";
    case MachineStatus::starting: co_return name + " is still starting. Call the tool again to wait more.";
    default: co_return name + " didn't start: it is " + std::string(rawValue(machine.status())) + ".";
    }
}

dispatch::Task<std::string> ToolRequests::stopForAgent(MachineStore& store, Machine& machine, bool force) {
    const std::string name = quotedName(machine);
    if (machine.status() == MachineStatus::stopped) co_return name + " is shut down already.";
    if (machine.status() == MachineStatus::suspended) co_return name + " is suspended: it doesn't run.";
    co_await store.stop(machine, force);
    co_await waitWhileChanging(machine, dispatch::continuousNow() + agentWait);
    if (machine.status() == MachineStatus::stopped) co_return name + " is shut down.";
    co_return name + " didn't shut down yet. Call the tool again to wait more.";
}

dispatch::Task<void> ToolRequests::waitWhileChanging(const Machine& machine, dispatch::ContinuousTime deadline) {
    for (;;) {
        switch (machine.status()) {
        case MachineStatus::starting:
        case MachineStatus::saving:
        case MachineStatus::stopping:
        case MachineStatus::takingSnapshot:
        case MachineStatus::reverting: break;
        default: co_return;
        }
        if (dispatch::continuousNow() >= deadline) co_return;
        try {
            co_await dispatch::sleep(200ms);
        } catch (...) {
            // A cancelled sleep does not end the wait: the deadline does.
        }
    }
}

ToolReplyWait::ToolReplyWait(UUID request, std::function<void()> changed)
    : m_request(request), m_changed(std::move(changed)) {
    m_token = observeToolReplies([this](const ToolReply& reply) {
        if (reply.id != m_request || m_final) return;
        if (reply.isFinal) {
            m_final = reply;
        } else if (!m_acknowledged) {
            m_acknowledged = true;
        } else {
            return;
        }
        if (m_changed) m_changed();
    });
}

}  // namespace brisel::MachineLink
