#pragma once
// Fetches one large file into a partial file beside its destination and survives what goes wrong
// with a long download: it resumes with a byte range (guarded by the first answer's validator),
// starts over when the server cannot resume, waits while offline, pauses and retries network
// failures, stops when the drive runs out of room, reports progress with a smoothed speed, and moves
// the checked file into place. Confined to the main queue.
#include "app/installs/InstallSpace.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class Client;
class DataTask;
}  // namespace http

namespace brisel {

struct DownloadProgress {
    int64_t received = 0;
    int64_t expected = 0;
    double bytesPerSecond = 0;
};

// The server cannot continue the partial file: the next attempt starts from byte 0.
struct DownloadRestart : std::exception {
    const char* what() const noexcept override { return "the download starts over"; }
};

struct SpeedMeter {
    double bytesPerSecond = 0;
    std::optional<dispatch::Time> windowStart;
    int64_t windowBytes = 0;
    void add(int64_t bytes, dispatch::Time now);
};

struct ContentRange {
    std::optional<int64_t> start;
    std::optional<int64_t> total;
};
// The "Content-Range" value of an answer; none when missing or not of the form "bytes a-b/c".
std::optional<ContentRange> parseContentRange(const std::optional<std::string>& header);

// "5.9 MB/s"; empty for 0, negative or not a number.
std::string downloadSpeedText(double bytesPerSecond);
// The file's size; 0 when it is missing or unreadable.
int64_t fileSize(const std::filesystem::path& file);

class FileDownloader {
public:
    using Waiting = std::function<void()>;
    using Progress = std::function<void(DownloadProgress)>;
    using Retrying = std::function<void(int attempt, int tries)>;
    using Check = std::function<dispatch::Task<void>(std::filesystem::path)>;

    static constexpr size_t writeBufferLimit = 8u << 20;
    static constexpr int64_t spaceCheckInterval = int64_t(256) << 20;
    static constexpr int64_t largestByteCount = int64_t(1) << 50;
    static constexpr int announcedTries = 5;

    explicit FileDownloader(http::Client* client = nullptr);
    ~FileDownloader();

    // One attempt: returns when the file is whole; throws DownloadRestart, Shortage, the room's
    // failure, InstallError::downloadFailed, http::URLError or dispatch::Cancelled otherwise.
    dispatch::Task<void> transfer(std::string url, std::filesystem::path file, bool resuming, InstallSpace::Room room,
                                  std::optional<std::string> owner, Waiting waiting, Progress progress);

    // The whole download: partial file, attempts, pauses, the caller's check and the move into place.
    dispatch::Task<void> download(std::string url, std::filesystem::path destination, InstallSpace::Room room,
                                  std::optional<std::string> owner, Check check, Retrying retrying, Waiting waiting,
                                  Progress progress);

    void stop();
    bool isStopped() const { return m_isStopped; }

    static bool isRetryable(const std::exception_ptr& error);
    static std::filesystem::path partialFile(const std::filesystem::path& destination);

private:
    struct Pause;
    dispatch::Task<void> pause(dispatch::Duration duration);

    http::Client* m_client;
    std::shared_ptr<http::DataTask> m_task;
    std::shared_ptr<Pause> m_retryWait;
    bool m_isStopped = false;
};

}  // namespace brisel
