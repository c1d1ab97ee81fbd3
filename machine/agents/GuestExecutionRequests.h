#pragma once
// The guest command jobs of one machine: at most two unfinished at a time, deadlines that stand still
// while the machine is paused, streamed output kept in each job's spool, and the answers agents read.
// Main thread only; timers hold the manager weakly.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "machine/agents/ExecutionSpool.h"
#include "machine/agents/wire/GuestExecution.h"
#include "platform/dispatch/WorkItem.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace brisel {

class GuestExecutionRequests : public std::enable_shared_from_this<GuestExecutionRequests> {
public:
    struct Job {
        UUID client;
        bool administrator = false;
        std::string state = "running";
        std::optional<GuestExecutionReply::Result> result;
        std::optional<std::string> error;
        bool cancelled = false;
        std::optional<Date> finished;
        std::optional<Date> lastRead;
        bool delivered = false;
        std::optional<dispatch::WorkItem> timer;
        double deadline = 0;
        std::unique_ptr<ExecutionSpool> spool;
        std::optional<double> lastOutput;
        bool forgotten = false;
    };
    struct EndedNote {
        std::string reason;
        Date since;
    };

    static std::shared_ptr<GuestExecutionRequests> make(std::function<bool(const std::string&)> send,
                                                        std::function<bool(const std::string&)> sendAdmin,
                                                        double kept);
    ~GuestExecutionRequests();

    std::function<void(const UUID&)> onFinished;
    std::function<void(const UUID&)> onOutput;
    // Wall-clock dates of finishing and reading; tests move it with the dispatch clock.
    std::function<Date()> wallClock = [] { return std::chrono::system_clock::now(); };

    nlohmann::json start(const GuestExecutionRequest& request, const UUID& client, bool administrator,
                         std::optional<uint32_t> user);
    bool isRunning(const UUID& job) const;
    void setPaused(bool paused);
    void noteJobActivity(const GuestExecutionOutput& output, std::optional<bool> channel);
    void acceptReply(const GuestExecutionReply& reply, std::optional<bool> channel);

    // Reading (the job's owner only).
    nlohmann::json result(const UUID& job, const UUID& client, bool cancel, int64_t stdoutOffset, int64_t stderrOffset,
                          bool tail, bool base64);
    nlohmann::json answer(const UUID& job, int64_t stdoutOffset, int64_t stderrOffset, bool tail, bool base64) const;

    // Ending many jobs.
    void cancelAll(std::optional<UUID> client);
    void endAll(const std::string& reason);
    void toolsDisconnected(std::optional<bool> administrator);
    void forget(const UUID& client);
    std::map<UUID, std::string> endedNotes();
    void restoreEndedNotes(const std::map<UUID, std::string>& notes);

    const std::map<UUID, Job>& jobs() const { return m_jobs; }
    int64_t streamSize(const UUID& job, int stream) const;
    std::vector<uint8_t> readStream(const UUID& job, int stream, int64_t offset, int64_t most) const;

private:
    GuestExecutionRequests(std::function<bool(const std::string&)> send, std::function<bool(const std::string&)> sendAdmin,
                           double kept);
    double jobClock() const;
    bool sendOnChannel(const Job& job, const std::string& line) const;
    void fail(const UUID& job, const std::string& message);
    void finish(const UUID& job);
    void prune();
    void remove(const UUID& job);
    void armDeadline(const UUID& job, double seconds);
    void checkDeadline(const UUID& job);
    void armExpiry(const UUID& job);
    void noteEnded(const UUID& job, const std::string& reason, Date date);
    std::optional<Date> expiryDate(const Job& job) const;
    std::pair<std::string, int64_t> textChunk(const Job& job, int stream, int64_t offset) const;
    static bool isDelivered(const Job& job, int64_t stdoutOffset, int64_t stderrOffset, bool tail);
    dispatch::WorkItem after(double seconds, std::function<void(GuestExecutionRequests&)> work);

    std::map<UUID, Job> m_jobs;
    std::map<UUID, EndedNote> m_ended;
    std::function<bool(const std::string&)> m_send;
    std::function<bool(const std::string&)> m_sendAdmin;
    bool m_paused = false;
    std::optional<double> m_pausedAt;
    double m_pausedFor = 0;
    double m_kept;
};

}  // namespace brisel
