// Call tasks, cancellation, machine state changes and the ownership of the machine's input.
#include "machine/agents/VMControlServer.h"

#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {

using nlohmann::json;

namespace {
constexpr auto inputReleaseDelay = std::chrono::seconds(60);
}

dispatch::WorkItem VMControlServer::afterOnMain(dispatch::Duration delay, std::function<void(VMControlServer&)> work) {
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    dispatch::WorkItem item([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
    dispatch::main().asyncAfter(delay, item);
    return item;
}

std::optional<json> VMControlServer::startCall(const json& id, const UUID& client, CallBody body) {
    std::string key = requestKey(id);
    uint64_t serial = m_nextCallSerial++;
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    auto handle = dispatch::spawn(dispatch::main(), std::move(body),
                                  [weak, client, key, serial, id](dispatch::Result<std::optional<json>> outcome) {
        auto self = weak.lock();
        if (!self) return;
        // Only this task's own entry goes: a later call under the same id keeps its entry.
        if (auto calls = self->m_running.find(client); calls != self->m_running.end()) {
            auto entry = calls->second.find(key);
            if (entry != calls->second.end() && entry->second.serial == serial) calls->second.erase(entry);
            if (calls->second.empty()) self->m_running.erase(calls);
        }
        std::optional<json> result;
        try {
            result = std::move(outcome.value());
        } catch (const VMControlFailure& failure) {
            result = toolErrorResult(failure.message());
        } catch (const dispatch::Cancelled&) {
            return;
        } catch (const std::exception& failure) {
            result = toolErrorResult(failure.what());
        }
        if (!result) return;
        json answer = self->addNotices(std::move(*result), client);
        auto line = jsonRPCResponse(id, &answer);
        if (!line) return;
        self->send(client, limitAnswerSize(std::move(*line), id));
    });
    m_running[client][key] = RunningCall{handle, serial};
    return std::nullopt;
}

std::optional<std::string> VMControlServer::startAccountTask(const json& id, const UUID& client,
                                                             dispatch::Task<json> body) {
    std::string key = requestKey(id);
    uint64_t serial = m_nextCallSerial++;
    std::weak_ptr<VMControlServer> weak = weak_from_this();
    auto handle = dispatch::spawn(dispatch::main(), std::move(body),
                                  [weak, client, key, serial, id](dispatch::Result<json> outcome) {
        auto self = weak.lock();
        if (!self) return;
        bool cancelled = outcome.wasCancelled();
        if (auto calls = self->m_running.find(client); calls != self->m_running.end()) {
            auto entry = calls->second.find(key);
            if (entry != calls->second.end() && entry->second.serial == serial) {
                cancelled = cancelled || entry->second.handle.isCancelled();
                calls->second.erase(entry);
            }
            if (calls->second.empty()) self->m_running.erase(calls);
        }
        json result;
        if (cancelled || !outcome.succeeded()) {
            result = {{"result", "failed"}, {"reason", "It was stopped: agent control went off, or Brisel disconnected."}};
        } else {
            result = std::move(outcome.value());
        }
        if (auto line = jsonRPCResponse(id, &result)) self->send(client, *line);
    });
    m_running[client][key] = RunningCall{handle, serial};
    return std::nullopt;
}

bool VMControlServer::hasRunningCalls(const UUID& client) const {
    auto calls = m_running.find(client);
    return calls != m_running.end() && !calls->second.empty();
}

bool VMControlServer::isRunning(const UUID& client, const std::string& key) const {
    auto calls = m_running.find(client);
    return calls != m_running.end() && calls->second.count(key);
}

void VMControlServer::cancelRunningCalls() {
    auto taken = std::move(m_running);
    m_running.clear();
    for (auto& [client, calls] : taken) {
        for (auto& [key, call] : calls) call.handle.cancel();
    }
    takeMaskDown();
    releaseInput();
}

void VMControlServer::vmStopped() {
    cancelRunningCalls();
    cancelAllJobs();
    // The connections stay open across a stop: their senders stay too, so that a client that
    // initializes again still gets its later answers.
    initialized.clear();
    origins.clear();
    m_tokens.clear();
    clientNames.clear();
    userIsDeciding = false;
    if (onStopped) onStopped();
    if (takeover || beside) {
        takeover.reset();
        beside.reset();
        maskState();
    }
}

std::optional<std::string> VMControlServer::interruptionMessage(const std::string& state) {
    if (state == "saving" || state == "suspended") {
        return "Suspending the VM ended this command: commands don't go on as a VM resumes.";
    }
    if (state == "stopping" || state == "stopped") return "The VM shut down or was turned off, which ended this command.";
    if (state == "reverting") return "The VM was reverted to a snapshot, which ended this command.";
    return std::nullopt;
}

void VMControlServer::takeInput(const UUID& client) {
    if (auto reason = inputBlockedReason(client)) throw VMControlFailure(*reason);
    if (!controller || *controller == client) {
        controller = client;
        scheduleRelease();
        return;
    }
    throw VMControlFailure("Another client owns the VM's input. It must release input or disconnect first.");
}

void VMControlServer::scheduleRelease() {
    if (m_releaseTimer) m_releaseTimer->cancel();
    m_releaseTimer.reset();
    if (!controller) return;
    if (mask && mask->owner == *controller) return;  // a masked agent keeps its input
    m_releaseTimer = afterOnMain(inputReleaseDelay, [](VMControlServer& self) { self.releaseInput(); });
}

void VMControlServer::releaseInput() {
    if (m_releaseTimer) m_releaseTimer->cancel();
    m_releaseTimer.reset();
    for (auto key = heldKeys.rbegin(); key != heldKeys.rend(); ++key) {
        try {
            if (m_backend.key) m_backend.key(*key, false);
        } catch (const std::exception&) {
            // One stuck key must not keep the others down.
        }
    }
    heldKeys.clear();
    heldOnPurpose.clear();
    for (int bit : {1, 2, 4}) {
        if (!(buttons & bit)) continue;
        buttons &= ~bit;
        try {
            if (m_backend.pointer) m_backend.pointer(position, positionDisplay, buttons, bit);
        } catch (const std::exception&) {
        }
    }
    buttonsOnPurpose = 0;
    controller.reset();
}

}  // namespace brisel
