#include "machine/agents/GuestExecutionRequests.h"

#include "foundation/Base64.h"
#include "foundation/UTF8.h"
#include "machine/agents/wire/VMControlFailure.h"
#include "platform/dispatch/Queue.h"

#include <cstdlib>
#include <mutex>

namespace brisel {

using nlohmann::json;

namespace {

constexpr size_t jobTableLimit = 16;
constexpr size_t endedNoteLimit = 16;
constexpr int64_t tailBytes = 24576;
constexpr int64_t chunkBytes = 65536;
constexpr int64_t chunkBudget = 458752;
const char* const toolsGone = "Brisel Tools disconnected. The command's execution outcome is unknown.";

// Text of bytes that may start inside a character or hold invalid sequences.
std::string textOf(const std::vector<uint8_t>& bytes, size_t skip = 0) {
    return replacingInvalidUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, bytes.size() - skip));
}

// How many of the last bytes begin a multi-byte character that the end cuts short.
size_t incompleteTail(const uint8_t* bytes, size_t count) {
    for (size_t back = 1; back <= std::min<size_t>(4, count); ++back) {
        uint8_t b = bytes[count - back];
        size_t after = back - 1;
        if (b >= 0xC2 && b <= 0xDF) return after < 1 ? back : 0;
        if (b >= 0xE0 && b <= 0xEF) return after < 2 ? back : 0;
        if (b >= 0xF0 && b <= 0xF4) return after < 3 ? back : 0;
        if ((b & 0xC0) != 0x80) return 0;  // a byte that can't be inside a sequence
    }
    return 0;
}

void sweepOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] { ExecutionSpool::cleanUpLiveFolders(); });
        dispatch::global(dispatch::QoS::utility).async([] { ExecutionSpool::sweepRoot(std::chrono::seconds(90000)); });
    });
}

}  // namespace

std::shared_ptr<GuestExecutionRequests> GuestExecutionRequests::make(std::function<bool(const std::string&)> send,
                                                                     std::function<bool(const std::string&)> sendAdmin,
                                                                     double kept) {
    sweepOnce();
    return std::shared_ptr<GuestExecutionRequests>(new GuestExecutionRequests(std::move(send), std::move(sendAdmin), kept));
}

GuestExecutionRequests::GuestExecutionRequests(std::function<bool(const std::string&)> send,
                                               std::function<bool(const std::string&)> sendAdmin, double kept)
    : m_send(std::move(send)), m_sendAdmin(std::move(sendAdmin)), m_kept(kept) {}

GuestExecutionRequests::~GuestExecutionRequests() {
    for (auto& [id, job] : m_jobs) {
        if (job.timer) job.timer->cancel();
        if (job.spool) job.spool->cleanUp();
    }
}

double GuestExecutionRequests::jobClock() const {
    double uptime = std::chrono::duration<double>(dispatch::now().time_since_epoch()).count();
    return (m_pausedAt ? *m_pausedAt : uptime) - m_pausedFor;
}

dispatch::WorkItem GuestExecutionRequests::after(double seconds, std::function<void(GuestExecutionRequests&)> work) {
    std::weak_ptr<GuestExecutionRequests> weak = weak_from_this();
    dispatch::WorkItem item([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
    auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    dispatch::main().asyncAfter(delay, item);
    return item;
}

bool GuestExecutionRequests::sendOnChannel(const Job& job, const std::string& line) const {
    const auto& send = job.administrator ? m_sendAdmin : m_send;
    return send && send(line);
}

json GuestExecutionRequests::start(const GuestExecutionRequest& request, const UUID& client, bool administrator,
                                   std::optional<uint32_t> user) {
    prune();
    size_t unfinished = 0;
    for (const auto& [id, job] : m_jobs) {
        if (!job.finished) ++unfinished;
    }
    if (unfinished >= 2) {
        throw VMControlFailure(
            "Two CLI commands are already running in this VM. Read or cancel a job before starting another.");
    }
    if (m_jobs.size() >= jobTableLimit) {
        std::optional<UUID> candidate;
        std::optional<Date> earliest;
        bool anyDelivered = false;
        for (const auto& [id, job] : m_jobs) anyDelivered = anyDelivered || (job.finished && job.delivered);
        for (const auto& [id, job] : m_jobs) {
            if (!job.finished || (anyDelivered && !job.delivered)) continue;
            auto expiry = expiryDate(job);
            if (!candidate || (expiry && earliest && *expiry < *earliest)) {
                candidate = id;
                earliest = expiry;
            }
        }
        if (candidate) remove(*candidate);
    }
    UUID id = UUID::random();
    GuestExecutionRequest sent = request;
    sent.user = user;
    std::string line = execLine(id, sent, administrator);
    Job job;
    job.client = client;
    job.administrator = administrator;
    job.spool = std::make_unique<ExecutionSpool>(id);
    m_jobs.emplace(id, std::move(job));
    if (!sendOnChannel(m_jobs.at(id), line)) {
        remove(id);
        throw VMControlFailure("Brisel Tools is not connected inside this VM.");
    }
    double allowance = double(request.timeoutSeconds) + 10;
    m_jobs.at(id).deadline = jobClock() + allowance;
    armDeadline(id, allowance);
    return answer(id, 0, 0, true, false);
}

bool GuestExecutionRequests::isRunning(const UUID& job) const {
    auto found = m_jobs.find(job);
    return found != m_jobs.end() && !found->second.finished;
}

void GuestExecutionRequests::setPaused(bool paused) {
    if (paused == m_paused) return;
    m_paused = paused;
    double uptime = std::chrono::duration<double>(dispatch::now().time_since_epoch()).count();
    if (paused) {
        m_pausedAt = uptime;
        return;
    }
    m_pausedFor += m_pausedAt ? uptime - *m_pausedAt : 0;
    m_pausedAt.reset();
    std::vector<UUID> unfinished;
    for (const auto& [id, job] : m_jobs) {
        if (!job.finished) unfinished.push_back(id);
    }
    for (const auto& id : unfinished) checkDeadline(id);
}

void GuestExecutionRequests::armDeadline(const UUID& id, double seconds) {
    auto job = m_jobs.find(id);
    if (job == m_jobs.end()) return;
    if (job->second.timer) job->second.timer->cancel();
    job->second.timer = after(seconds, [id](GuestExecutionRequests& self) { self.checkDeadline(id); });
}

void GuestExecutionRequests::checkDeadline(const UUID& id) {
    auto job = m_jobs.find(id);
    if (job == m_jobs.end() || job->second.finished || m_paused) return;
    double now = jobClock();
    if (job->second.deadline > now) {
        armDeadline(id, job->second.deadline - now);
        return;
    }
    if (job->second.lastOutput && now - job->second.deadline < 60 && now - *job->second.lastOutput < 10) {
        armDeadline(id, 10);
        return;
    }
    (void)sendOnChannel(job->second, execCancelLine(id));
    fail(id, "Brisel Tools did not report the command's result. Cancellation was requested; the execution outcome is "
             "unknown.");
}

void GuestExecutionRequests::noteJobActivity(const GuestExecutionOutput& output, std::optional<bool> channel) {
    auto job = m_jobs.find(output.request);
    if (job == m_jobs.end() || job->second.finished || (channel && *channel != job->second.administrator)) return;
    job->second.spool->write(output.bytes, output.stderrPiece);
    job->second.lastOutput = jobClock();
    if (onOutput) onOutput(output.request);
}

void GuestExecutionRequests::acceptReply(const GuestExecutionReply& reply, std::optional<bool> channel) {
    auto job = m_jobs.find(reply.request);
    if (job == m_jobs.end() || job->second.finished || (channel && *channel != job->second.administrator)) return;
    GuestExecutionReply::Result result = reply.result;
    if (job->second.administrator && result.elevated != true && !result.error) {
        result.error = "Brisel Tools did not confirm administrator execution. Check the guest service installation.";
    }
    auto bytes = [](const std::string& text) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    job->second.spool->write(bytes(result.stdoutText), false);
    job->second.spool->write(bytes(result.stderrText), true);
    result.stdoutText.clear();
    result.stderrText.clear();
    job->second.result = std::move(result);
    job->second.state = "completed";
    finish(reply.request);
}

void GuestExecutionRequests::fail(const UUID& id, const std::string& message) {
    auto job = m_jobs.find(id);
    if (job != m_jobs.end()) {
        job->second.state = "failed";
        job->second.error = message;
    }
    finish(id);
}

void GuestExecutionRequests::finish(const UUID& id) {
    if (auto job = m_jobs.find(id); job != m_jobs.end()) job->second.finished = wallClock();
    armExpiry(id);
    if (onFinished) onFinished(id);
    if (auto job = m_jobs.find(id); job != m_jobs.end() && job->second.forgotten) remove(id);
}

std::optional<Date> GuestExecutionRequests::expiryDate(const Job& job) const {
    if (!job.finished) return std::nullopt;
    Date base = job.lastRead && *job.lastRead > *job.finished ? *job.lastRead : *job.finished;
    return base + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(m_kept));
}

void GuestExecutionRequests::remove(const UUID& id) {
    auto job = m_jobs.find(id);
    if (job == m_jobs.end()) return;
    if (job->second.timer) job->second.timer->cancel();
    if (job->second.spool) job->second.spool->cleanUp();
    m_jobs.erase(job);
}

void GuestExecutionRequests::prune() {
    Date now = wallClock();
    std::vector<UUID> expired;
    for (const auto& [id, job] : m_jobs) {
        auto expiry = expiryDate(job);
        if (expiry && *expiry <= now) expired.push_back(id);
    }
    for (const auto& id : expired) remove(id);
    auto keep = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(m_kept));
    std::erase_if(m_ended, [&](const auto& entry) { return !(entry.second.since + keep > now); });
}

void GuestExecutionRequests::armExpiry(const UUID& id) {
    auto job = m_jobs.find(id);
    if (job == m_jobs.end()) return;
    auto expiry = expiryDate(job->second);
    if (!expiry) return;
    Date now = wallClock();
    if (*expiry > now) {
        if (job->second.timer) job->second.timer->cancel();
        double seconds = std::chrono::duration<double>(*expiry - now).count() + 1;
        job->second.timer = after(seconds, [id](GuestExecutionRequests& self) { self.armExpiry(id); });
        return;
    }
    remove(id);
}

// Reading.

json GuestExecutionRequests::result(const UUID& id, const UUID& client, bool cancel, int64_t stdoutOffset,
                                    int64_t stderrOffset, bool tail, bool base64) {
    if (auto job = m_jobs.find(id); job != m_jobs.end() && job->second.client == client) job->second.lastRead = wallClock();
    prune();
    if (auto job = m_jobs.find(id); job != m_jobs.end() && job->second.client == client) {
        if (cancel && !job->second.finished && job->second.state != "cancelling") {
            if (sendOnChannel(job->second, execCancelLine(id))) {
                job->second.state = "cancelling";
            } else {
                fail(id, toolsGone);
            }
        }
        if (auto again = m_jobs.find(id); again != m_jobs.end()) {
            if (again->second.finished && isDelivered(again->second, stdoutOffset, stderrOffset, tail)) {
                again->second.delivered = true;
            }
        }
        return answer(id, stdoutOffset, stderrOffset, tail, base64);
    }
    if (auto note = m_ended.find(id); note != m_ended.end()) {
        return {{"jobId", jobIdText(id)}, {"state", "failed"}, {"cancelled", true}, {"exitCode", nullptr},
                {"error", note->second.reason}};
    }
    throw VMControlFailure(
        "Unknown job for this MCP connection. Completed results expire 10 minutes after they end or were last read, "
        "and only the latest 16 jobs are retained.");
}

bool GuestExecutionRequests::isDelivered(const Job& job, int64_t stdoutOffset, int64_t stderrOffset, bool tail) {
    if (tail) return job.spool->size(0) <= tailBytes && job.spool->size(1) <= tailBytes;
    return stdoutOffset == job.spool->size(0) && stderrOffset == job.spool->size(1);
}

std::pair<std::string, int64_t> GuestExecutionRequests::textChunk(const Job& job, int stream, int64_t offset) const {
    std::vector<uint8_t> bytes = job.spool->read(stream, offset, chunkBytes);
    int64_t cost = 0;
    size_t count = 0;
    for (uint8_t b : bytes) {
        int c = (b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D) ? 5
                : b < 0x20                                                     ? 13
                : (b == 0x22 || b == 0x5C || b >= 0x80)                        ? 6
                                                                               : 2;
        if (cost + c > chunkBudget) break;
        cost += c;
        ++count;
    }
    bool wholeEnd = count == bytes.size() && job.finished && offset + int64_t(count) >= job.spool->size(stream);
    if (!wholeEnd) count -= incompleteTail(bytes.data(), count);
    bytes.resize(count);
    return {textOf(bytes), offset + int64_t(count)};
}

json GuestExecutionRequests::answer(const UUID& id, int64_t stdoutOffset, int64_t stderrOffset, bool tail,
                                    bool base64) const {
    auto found = m_jobs.find(id);
    if (found == m_jobs.end()) return json::object();
    const Job& job = found->second;
    json a = {{"jobId", jobIdText(id)}, {"state", job.state}, {"administrator", job.administrator}};
    bool truncated = job.spool->dropped() || (job.result && job.result->truncated);
    if (base64) a["encoding"] = "base64";
    const char* names[2] = {"stdout", "stderr"};
    if (tail) {
        if (job.finished && (job.result || job.spool->size(0) > 0 || job.spool->size(1) > 0)) {
            for (int s = 0; s < 2; ++s) {
                int64_t size = job.spool->size(s);
                int64_t start = std::max<int64_t>(0, size - tailBytes);
                auto bytes = job.spool->read(s, start, tailBytes);
                if (base64) {
                    a[names[s]] = base64Encode(std::span<const uint8_t>(bytes));
                } else {
                    size_t skip = 0;
                    while (start > 0 && skip < 3 && skip < bytes.size() && (bytes[skip] & 0xC0) == 0x80) ++skip;
                    a[names[s]] = textOf(bytes, skip);
                }
                if (size > tailBytes) truncated = true;
            }
            a["truncated"] = truncated;
        }
    } else {
        int64_t offsets[2] = {stdoutOffset, stderrOffset};
        for (int s = 0; s < 2; ++s) {
            std::string key = std::string(names[s]) + "Offset";
            if (base64) {
                auto bytes = job.spool->read(s, offsets[s], chunkBytes);
                a[names[s]] = base64Encode(std::span<const uint8_t>(bytes));
                a[key] = offsets[s] + int64_t(bytes.size());
            } else {
                auto [text, next] = textChunk(job, s, offsets[s]);
                a[names[s]] = text;
                a[key] = next;
            }
        }
        a["truncated"] = truncated;
    }
    if (job.result) {
        a["exitCode"] = job.result->exitCode ? json(*job.result->exitCode) : json(nullptr);
        a["timedOut"] = job.result->timedOut;
        a["cancelled"] = job.result->cancelled;
        a["user"] = job.result->user;
        if (job.result->elevated) a["elevated"] = *job.result->elevated;
        if (job.result->error) a["error"] = *job.result->error;
    } else if (job.error) {
        a["error"] = *job.error;
        if (job.cancelled) {
            a["cancelled"] = true;
            a["exitCode"] = nullptr;
        }
    } else {
        a["pollAfterMs"] = 500;
    }
    return a;
}

int64_t GuestExecutionRequests::streamSize(const UUID& id, int stream) const {
    auto job = m_jobs.find(id);
    return job == m_jobs.end() ? 0 : job->second.spool->size(stream);
}

std::vector<uint8_t> GuestExecutionRequests::readStream(const UUID& id, int stream, int64_t offset, int64_t most) const {
    auto job = m_jobs.find(id);
    return job == m_jobs.end() ? std::vector<uint8_t>() : job->second.spool->read(stream, offset, most);
}

// Ending many jobs.

void GuestExecutionRequests::cancelAll(std::optional<UUID> client) {
    std::vector<UUID> ids;
    for (const auto& [id, job] : m_jobs) ids.push_back(id);
    for (const auto& id : ids) {
        auto job = m_jobs.find(id);
        if (job == m_jobs.end() || job->second.finished || job->second.state == "cancelling") continue;
        if (client && job->second.client != *client) continue;
        if (sendOnChannel(job->second, execCancelLine(id))) {
            job->second.state = "cancelling";
        } else {
            job->second.state = "failed";
            job->second.error = toolsGone;
            finish(id);
        }
    }
}

void GuestExecutionRequests::endAll(const std::string& reason) {
    std::vector<UUID> ids;
    for (const auto& [id, job] : m_jobs) ids.push_back(id);
    for (const auto& id : ids) {
        auto job = m_jobs.find(id);
        if (job == m_jobs.end() || job->second.finished) continue;
        if (job->second.state != "cancelling") (void)sendOnChannel(job->second, execCancelLine(id));
        job->second.cancelled = true;
        noteEnded(id, reason, wallClock());
        fail(id, reason);
    }
}

void GuestExecutionRequests::toolsDisconnected(std::optional<bool> administrator) {
    std::vector<UUID> ids;
    for (const auto& [id, job] : m_jobs) ids.push_back(id);
    for (const auto& id : ids) {
        auto job = m_jobs.find(id);
        if (job == m_jobs.end() || job->second.finished) continue;
        if (administrator && job->second.administrator != *administrator) continue;
        job->second.state = "failed";
        job->second.error = "Brisel Tools disconnected before reporting the result. The execution outcome is unknown.";
        finish(id);
    }
}

void GuestExecutionRequests::forget(const UUID& client) {
    std::vector<UUID> ids;
    for (const auto& [id, job] : m_jobs) {
        if (job.client == client) ids.push_back(id);
    }
    for (const auto& id : ids) {
        auto job = m_jobs.find(id);
        if (job == m_jobs.end()) continue;
        if (job->second.finished) {
            remove(id);
        } else {
            job->second.forgotten = true;
        }
    }
}

void GuestExecutionRequests::noteEnded(const UUID& id, const std::string& reason, Date date) {
    m_ended[id] = EndedNote{reason, date};
    while (m_ended.size() > endedNoteLimit) {
        auto oldest = m_ended.begin();
        for (auto it = m_ended.begin(); it != m_ended.end(); ++it) {
            if (it->second.since < oldest->second.since) oldest = it;
        }
        m_ended.erase(oldest);
    }
}

std::map<UUID, std::string> GuestExecutionRequests::endedNotes() {
    prune();
    std::map<UUID, std::string> notes;
    for (const auto& [id, note] : m_ended) notes[id] = note.reason;
    return notes;
}

void GuestExecutionRequests::restoreEndedNotes(const std::map<UUID, std::string>& notes) {
    for (const auto& [id, reason] : notes) noteEnded(id, reason, wallClock());
}

}  // namespace brisel
