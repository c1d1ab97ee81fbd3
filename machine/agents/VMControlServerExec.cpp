// The exec tools: guest commands started as jobs, read as results, and waited for within the call.
#include "machine/agents/VMControlServer.h"

#include "machine/agents/GuestExecutionRequests.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {

using nlohmann::json;

namespace {

// A lead byte alone, or with fewer continuation bytes than its character needs.
bool onlyIncompleteStart(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return false;
    uint8_t b = bytes[0];
    size_t need = (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 0;
    if (need == 0 || bytes.size() > need) return false;
    for (size_t i = 1; i < bytes.size(); ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return false;
    }
    return true;
}

json execResult(const json& answer) {
    json result = toolStructuredResult(answer);
    bool error = answer.value("state", "") == "failed" || answer.contains("error") ||
                 answer.value("timedOut", false) == true || answer.value("cancelled", false) == true;
    if (auto code = answer.find("exitCode"); code != answer.end() && code->is_number_integer() && *code != 0) {
        error = true;
    }
    if (error) result["isError"] = true;
    return result;
}

}  // namespace

long long VMControlServer::waitSeconds(const json& arguments, long long defaultValue, const UUID& client) const {
    long long seconds = integerArgument("waitSeconds", arguments, defaultValue, 0, 30);
    auto origin = origins.find(client);
    if (origin != origins.end() && origin->second == Origin::guest) seconds = std::min(seconds, 25LL);
    return seconds;
}

json VMControlServer::startExecution(json arguments, const UUID& client, bool administrator,
                                     std::optional<uint32_t> user) {
    GuestExecutionRequest::Limits limits = m_backend.executionLimits ? m_backend.executionLimits(administrator)
                                                                     : GuestExecutionRequest::Limits::shortTools();
    GuestExecutionRequest request(arguments, limits);
    if (m_backend.prepareExecution) request = m_backend.prepareExecution(request);
    if (administrator) {
        if (!(m_backend.adminExecutionAvailable && m_backend.adminExecutionAvailable())) {
            std::optional<std::string> why = m_backend.adminExecutionUnavailable ? m_backend.adminExecutionUnavailable()
                                                                                 : std::nullopt;
            throw VMControlFailure(why.value_or(
                "Administrator commands are unavailable: they need Brisel Tools' root part in the VM. A macOS VM's user "
                "approves it in Brisel, in the VM's Settings \u203a AI Agents, or with \"Brisel Tools "
                "--authorize-agents\" in it; Windows needs Brisel Tools' elevated task, and Linux their root service. "
                "Commands never ask for elevation, nor run as another account instead."));
        }
    } else if (!(m_backend.executionAvailable && m_backend.executionAvailable())) {
        std::optional<std::string> why = m_backend.executionUnavailable ? m_backend.executionUnavailable() : std::nullopt;
        throw VMControlFailure(
            why.value_or("CLI execution is unavailable. Start this VM, sign in, and update Brisel Tools inside it."));
    }
    if (m_backend.executionStreams && m_backend.executionStreams(administrator)) {
        request.stream = true;
    } else if (request.timeoutSeconds > 600 || request.env) {
        throw VMControlFailure(
            "This VM's Brisel Tools run commands for up to 600 seconds, without env. Brisel updates them at the VM's "
            "next start, or now with Brisel \u203a Reinstall Brisel Tools.");
    }
    return m_executions->start(request, client, administrator, user);
}

std::optional<json> VMControlServer::execTool(bool administrator, const json& arguments, const json& id,
                                              const UUID& client, std::optional<uint32_t> user) {
    long long wait = waitSeconds(arguments, 10, client);
    json rest = arguments;
    rest.erase("waitSeconds");
    json started = startExecution(std::move(rest), client, administrator, user);
    auto job = started.contains("jobId") && started["jobId"].is_string() ? UUID::parse(started["jobId"].get<std::string>())
                                                                           : std::nullopt;
    if (!job) return execResult(started);
    if (wait >= 1 && m_executions->isRunning(*job)) {
        addExecWait(*job, client, id, wait, std::nullopt, false);
        return std::nullopt;
    }
    return execResult(started);
}

std::optional<json> VMControlServer::execResultTool(const json& arguments, const json& id, const UUID& client) {
    rejectUnexpectedArguments(arguments, {"jobId", "cancel", "waitSeconds", "stdoutOffset", "stderrOffset", "encoding"});
    auto jobText = arguments.find("jobId");
    auto cancelValue = arguments.find("cancel");
    std::optional<UUID> job;
    if (jobText != arguments.end() && jobText->is_string() && jobText->get_ref<const std::string&>().size() == 36) {
        job = UUID::parse(jobText->get<std::string>());
    }
    if (!job || (cancelValue != arguments.end() && !cancelValue->is_boolean())) {
        throw VMControlFailure("jobId must be a UUID returned by brisel_exec or brisel_exec_admin; cancel must be a boolean.");
    }
    long long wait = waitSeconds(arguments, 0, client);
    std::optional<std::pair<int64_t, int64_t>> offsets;
    if (arguments.contains("stdoutOffset") || arguments.contains("stderrOffset")) {
        offsets = std::pair<int64_t, int64_t>(integerArgument("stdoutOffset", arguments, 0, 0, 1073741824),
                                              integerArgument("stderrOffset", arguments, 0, 0, 1073741824));
    }
    bool binary = outputEncoding(arguments) == OutputEncoding::base64;
    bool cancel = cancelValue != arguments.end() && cancelValue->get<bool>();
    json answer = m_executions->result(*job, client, cancel, offsets ? offsets->first : 0, offsets ? offsets->second : 0,
                                       !offsets, binary);
    bool moved = false;
    if (offsets) {
        auto out = answer.find("stdoutOffset");
        auto err = answer.find("stderrOffset");
        moved = !(out != answer.end() && out->is_number_integer() && *out == offsets->first && err != answer.end() &&
                  err->is_number_integer() && *err == offsets->second);
    }
    if (wait == 0 || !m_executions->isRunning(*job) || moved) return execResult(answer);
    addExecWait(*job, client, id, wait, offsets, binary);
    return std::nullopt;
}

void VMControlServer::addExecWait(const UUID& job, const UUID& client, const json& id, long long seconds,
                                  std::optional<std::pair<int64_t, int64_t>> offsets, bool binary) {
    std::string key = requestKey(id);
    auto timer = afterOnMain(std::chrono::seconds(seconds),
                             [job, key, client](VMControlServer& self) { self.answerExecWait(job, key, client); });
    m_execWaits[job].push_back(ExecWait{client, id, timer, offsets, binary});
}

void VMControlServer::answerExecWait(const UUID& job, const std::string& key, const UUID& client) {
    auto list = m_execWaits.find(job);
    if (list == m_execWaits.end()) return;
    auto wait = std::find_if(list->second.begin(), list->second.end(),
                             [&](const ExecWait& w) { return w.client == client && requestKey(w.id) == key; });
    if (wait == list->second.end()) return;
    ExecWait taken = std::move(*wait);
    list->second.erase(wait);
    if (list->second.empty()) m_execWaits.erase(list);
    taken.timer.cancel();
    json result;
    try {
        result = execResult(m_executions->result(job, taken.client, false, taken.offsets ? taken.offsets->first : 0,
                                                 taken.offsets ? taken.offsets->second : 0, !taken.offsets, taken.binary));
    } catch (const std::exception& failure) {
        result = toolErrorResult(failure.what());
    }
    result = addNotices(std::move(result), taken.client);
    auto line = jsonRPCResponse(taken.id, &result);
    if (line) send(taken.client, limitAnswerSize(std::move(*line), taken.id));
}

void VMControlServer::executionFinished(const UUID& job) {
    auto list = m_execWaits.find(job);
    if (list == m_execWaits.end()) return;
    auto copy = list->second;
    for (const auto& wait : copy) answerExecWait(job, requestKey(wait.id), wait.client);
}

void VMControlServer::executionOutput(const UUID& job) {
    auto list = m_execWaits.find(job);
    if (list == m_execWaits.end()) return;
    auto copy = list->second;
    for (const auto& wait : copy) {
        if (!wait.offsets) continue;
        if (!m_executions->jobs().count(job)) continue;
        bool ended = !m_executions->isRunning(job);
        bool wake = false;
        for (int s = 0; s < 2 && !wake; ++s) {
            int64_t offset = s == 0 ? wait.offsets->first : wait.offsets->second;
            int64_t fresh = m_executions->streamSize(job, s) - offset;
            if (fresh <= 0) continue;
            if (fresh >= 4 || ended) {
                wake = true;
            } else {
                wake = !onlyIncompleteStart(m_executions->readStream(job, s, offset, fresh));
            }
        }
        if (wake) answerExecWait(job, requestKey(wait.id), wait.client);
    }
}

void VMControlServer::cancelAllJobs() { m_executions->cancelAll(std::nullopt); }

void VMControlServer::forgetClientJobs(const UUID& client) {
    m_executions->cancelAll(client);
    m_executions->forget(client);
}

dispatch::Task<std::optional<json>> VMControlServer::runGuestCommand(json arguments, dispatch::Duration timeout,
                                                                      bool administrator) {
    UUID privateClient = UUID::random();
    bool available = administrator ? (m_backend.adminExecutionAvailable && m_backend.adminExecutionAvailable())
                                   : (m_backend.executionAvailable && m_backend.executionAvailable());
    if (!available) co_return std::nullopt;
    std::optional<UUID> job;
    try {
        GuestExecutionRequest request(arguments, GuestExecutionRequest::Limits::shortTools());
        if (m_backend.prepareExecution) request = m_backend.prepareExecution(request);
        json started = m_executions->start(request, privateClient, administrator, std::nullopt);
        if (started.contains("jobId") && started["jobId"].is_string()) job = UUID::parse(started["jobId"].get<std::string>());
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!job) co_return std::nullopt;
    auto self = shared_from_this();  // the task keeps the server while it waits
    dispatch::Time deadline = dispatch::now() + timeout;
    while (self->m_executions->isRunning(*job)) {
        if (dispatch::now() >= deadline || co_await dispatch::isCancelled()) break;
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
        }
    }
    bool still = self->m_executions->isRunning(*job);
    std::optional<json> answer;
    try {
        answer = self->m_executions->result(*job, privateClient, still, 0, 0, true, false);
    } catch (const std::exception&) {
    }
    self->m_executions->forget(privateClient);
    co_return answer;
}

dispatch::Task<std::optional<std::string>> VMControlServer::guestCommandOutput(json request, dispatch::Duration wait,
                                                                               bool administrator) {
    // The task is named before the co_await: GCC 12 may destroy a temporary there twice.
    auto run = runGuestCommand(std::move(request), wait, administrator);
    std::optional<json> answer = co_await std::move(run);
    if (!answer) co_return std::nullopt;
    auto code = answer->find("exitCode");
    auto out = answer->find("stdout");
    if (code == answer->end() || !code->is_number_integer() || *code != 0 || out == answer->end() || !out->is_string()) {
        co_return std::nullopt;
    }
    co_return out->get<std::string>();
}

}  // namespace brisel
