#pragma once
// File and folder copies between the host and a Windows guest over the agent's line channel: puts
// send host files into the guest, gets receive the files the guest offered into a host folder.
// One operation runs at a time, stop-and-wait, with a watchdog on every line sent.
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class AgentTransfer final : public std::enable_shared_from_this<AgentTransfer> {
public:
    enum class Purpose { clipboard, drop };

    struct Failure {
        enum class Kind { refused, badPath, file, disconnected, timedOut, cancelled, gone };
        Kind kind = Kind::file;
        std::string text;  // refused, badPath and file carry one
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    class Handle {
    public:
        Handle(std::weak_ptr<AgentTransfer> owner, int64_t id) : m_owner(std::move(owner)), m_id(id) {}
        // From any thread: cancels the operation (at once when it is waiting).
        void cancel();
        int64_t id() const { return m_id; }

    private:
        std::weak_ptr<AgentTransfer> m_owner;
        int64_t m_id;
    };

    struct FilesOffer {
        std::string offer;
        int64_t count = 0;
        int64_t bytes = 0;
    };

    using Progress = std::function<void(int64_t done, int64_t total)>;
    using PutCompletion = std::function<void(std::optional<Failure>)>;
    // The received top-level items on success, or the failure.
    using GetCompletion = std::function<void(std::vector<std::string> top, std::optional<Failure>)>;

    static constexpr size_t chunkSize = 1048576;

    // send hands one line (without its newline) to the channel.
    static std::shared_ptr<AgentTransfer> create(std::function<void(const std::string&)> send);
    ~AgentTransfer();

    // Callable from any thread; progress and completion run on queue().
    std::shared_ptr<Handle> put(std::vector<std::string> items, Purpose purpose, Progress progress, PutCompletion completion);
    std::shared_ptr<Handle> get(std::string offer, std::string folder, Progress progress, int64_t total,
                                GetCompletion completion);

    // Runs on queue(): one reply line of the guest ("ok", "no …", "get-…").
    void handleReply(const std::string& line);
    // Schedules failing every pending operation as disconnected.
    void connectionLost();
    const dispatch::Queue& queue() const { return m_queue; }

    static std::optional<FilesOffer> parseFilesLine(std::string_view line);
    static std::string encodePath(std::string_view path);
    static std::optional<std::string> decodePath(std::string_view field);
    static std::string_view rawValue(Purpose purpose);

private:
    struct Operation;
    struct Entry;
    using OperationPointer = std::shared_ptr<Operation>;

    explicit AgentTransfer(std::function<void(const std::string&)> send);
    int64_t takeID();
    void enqueue(OperationPointer operation);
    void startNextIfIdle();
    void afterStep(OperationPointer operation);
    void start(Operation& operation);
    void prepareEntries(Operation& operation);
    void handlePutReply(Operation& operation, const std::string& line);
    void handleGetReply(Operation& operation, const std::string& line);
    void takeNextEntries(Operation& operation);
    void cancelPut(Operation& operation, Failure failure);
    void cancelGet(Operation& operation, Failure failure);
    void finishFile(Operation& operation);
    void fail(Operation& operation, Failure failure);
    void cancelOperation(int64_t id);
    void sendWatched(const std::string& line, int64_t id, int seconds);
    void checkStalled(int64_t noted, int64_t id);

    std::function<void(const std::string&)> m_send;
    dispatch::Queue m_queue{"Korvane agent transfer"};
    std::deque<OperationPointer> m_waiting;
    OperationPointer m_current;
    std::mutex m_ids;
    int64_t m_nextID = 1;
    int64_t m_answers = 0;
};

}  // namespace korvane
