#pragma once
// Answers of the engine that don't end by themselves (events, a followed log, a pull): read while
// they arrive, cut into lines, the log's multiplexed frames taken apart, and cancellable from any
// thread through a handle.
#include "app/containers/DockerConnection.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

// Shared between the thread that reads a stream and whoever may cancel it. attach, detach and cancel
// hold one lock, and detach comes before the connection closes, so a late cancel never shuts down a
// descriptor number that was closed and handed out again.
class DockerStreamHandle {
public:
    // Sets the flag for good and shuts the attached socket down, which wakes the reading thread.
    void cancel();
    bool isCancelled() const;
    // Throws dispatch::Cancelled when the handle was cancelled already.
    void attach(int descriptor);
    void detach();
    int descriptor() const;

private:
    mutable std::mutex m_lock;
    int m_descriptor = -1;
    bool m_cancelled = false;
};

// Status and headers of a stream's answer; for a failing status, its body, collected up to 64 MiB.
struct DockerStreamAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> failureBody;
    std::optional<std::string> contentType() const;
};

// The streaming exchange: the head is waited for up to `headLimit` seconds, the body without limit
// until the engine ends it, the handler stops it or the handle is cancelled (after the head, a cancel
// ends the stream quietly; before it, with dispatch::Cancelled). Throws DockerClientError or
// dispatch::Cancelled.
// `onHead` hears of a 2xx head before the body's first piece (the log decoder needs its type).
DockerStreamAnswer dockerStream(const std::filesystem::path& socket, std::string_view method, std::string_view path,
                                const DockerQuery& query, double headLimit, DockerStreamHandle& handle,
                                const DockerConnection::BodyHandler& handler,
                                const std::function<void(const DockerStreamAnswer&)>& onHead = {});

// Cuts streamed bytes into lines; a line never grows past 1 MiB, the rest of a longer one comes as
// the next lines.
class DockerLineSplitter {
public:
    static constexpr size_t lineLimit = size_t(1) << 20;
    // The complete lines the piece finishes, without their line ends.
    std::vector<std::vector<uint8_t>> split(std::span<const uint8_t> piece);
    // The unfinished last line.
    const std::vector<uint8_t>& pending() const { return m_pending; }
    std::vector<uint8_t> takePending() { return std::exchange(m_pending, {}); }

private:
    std::vector<uint8_t> m_pending;
};

// The engine's log stream: frames of an 8-byte header (stream, big-endian size) and a payload, or
// raw bytes of standard output for a container with a terminal.
class DockerLogDecoder {
public:
    enum class Stream { stdout, stderr };

    explicit DockerLogDecoder(const std::optional<std::string>& contentType);
    bool isRaw() const { return m_raw; }
    std::vector<std::pair<Stream, std::vector<uint8_t>>> decode(std::span<const uint8_t> piece);

private:
    bool m_raw;
    std::vector<uint8_t> m_header;
    Stream m_current = Stream::stdout;
    uint64_t m_left = 0;
};

}  // namespace brisel
