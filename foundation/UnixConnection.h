#pragma once
#include "foundation/LineFramer.h"

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// One end of a Unix stream socket carrying newline-delimited messages. The descriptor is non-blocking
// so that a read source can drive receive(); readLine() offers the same for synchronous callers.
class UnixConnection {
public:
    enum class ReceiveStatus {
        open,         // nothing more to read for now
        closed,       // the peer is gone; complete lines are still queued
        lineTooLong,  // a message exceeded the limit: close the connection
    };

    // Takes ownership of a connected stream socket and makes it non-blocking and close-on-exec.
    explicit UnixConnection(int fd, size_t maximumLineLength = LineFramer::defaultMaximumLineLength);
    ~UnixConnection();
    UnixConnection(UnixConnection&& other) noexcept;
    UnixConnection& operator=(UnixConnection&& other) noexcept;
    UnixConnection(const UnixConnection&) = delete;
    UnixConnection& operator=(const UnixConnection&) = delete;

    // Connects to the socket at `path`; FoundationError when nobody listens there.
    static UnixConnection connect(const std::filesystem::path& path,
                                  size_t maximumLineLength = LineFramer::defaultMaximumLineLength);

    int fd() const { return m_fd; }
    // The user id of the process at the other end.
    uid_t peerUser() const;

    // Sends every byte (with MSG_NOSIGNAL: a vanished peer is an error, not a signal), waiting up to
    // `timeout` for room whenever the socket's buffer is full. FoundationError on failure.
    void send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends `message` and "\n"; a message holding a newline is refused.
    void sendLine(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // One non-blocking read: complete lines join the queue that nextLine() drains. Call it when the
    // descriptor is readable; at most one buffer's worth is read per call.
    ReceiveStatus receive();
    std::optional<std::string> nextLine();

    // Waits up to `timeout` for the next line; nullopt when the peer closed first. FoundationError on
    // a time-out, an overlong line or a failed read.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Ends our direction of the stream; the peer reads end-of-file.
    void shutdownWrite();

private:
    void close();

    int m_fd = -1;
    LineFramer m_framer;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

}
