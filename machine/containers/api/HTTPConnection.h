#pragma once
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::containers {

// One client connection of the engine API. The serve loop reads requests from it one after the
// other; answers may come from other threads too (event, attach and exec streams), so every write
// holds the write lock and goes out whole. Reading is done by one thread at a time.
class HTTPConnection {
public:
    // Lines longer than this (without a line feed) end the connection.
    static constexpr size_t lineLimit = 1048576;

    // Takes ownership of a connected socket. `client` names connections that come from inside the
    // container VM; others are named from their peer process on first use.
    explicit HTTPConnection(int descriptor, std::optional<std::string> client = std::nullopt);
    // A connection over bytes already received and no socket: readers see `bytes` and then the end;
    // writes fail. Fuzz targets and parser tests use it.
    static HTTPConnection overBytes(std::string bytes);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;
    HTTPConnection(HTTPConnection&&) = delete;

    int descriptor() const { return m_descriptor; }

    // Receives the next bytes (at most 64 KiB), waiting as long as it takes; false once the peer has
    // closed or the receive failed.
    bool fill();
    // The next line without its LF (and a CR before it), invalid UTF-8 repaired; none at the end of
    // the stream or when `limit` unread bytes hold no line feed.
    std::optional<std::string> readLine(size_t limit = lineLimit);
    // Up to `count` unread bytes; none when nothing is buffered and the connection has ended.
    std::optional<std::string> readBytes(size_t count);
    // The bytes read ahead and not yet consumed, marked consumed (for handlers that take over).
    std::string takeBuffered();

    // Every byte, under the write lock; false when the client is gone.
    bool write(std::string_view bytes);
    bool respond(int status, std::string_view body, std::string_view contentType,
                 const std::vector<std::string>& headers = {});
    bool respondJSON(int status, const nlohmann::json& body, const std::vector<std::string>& headers = {});
    bool beginChunkedAnswer(int status, std::string_view contentType);
    bool writeChunk(std::string_view bytes);
    bool writeJSONLine(const nlohmann::json& value);
    bool endChunkedAnswer();
    // The head of a raw stream answer: 101 with the upgrade lines when asked for, else 200.
    bool writeStreamHead(bool upgrade, std::string_view contentType);

    // Whether the client has closed its side (a peek that takes nothing from the socket); used by
    // long answers such as pulls to stop once nobody reads them.
    bool peerHasClosed() const;

    // Who is at the other end, named once and kept.
    std::string clientName();

    // The request being answered is HEAD: answers leave their body out.
    void setHead(bool head) { m_isHead = head; }
    bool isHead() const { return m_isHead; }

    bool isClosed() const { return m_isClosed.load(); }
    // Shuts the socket down both ways and closes it (once).
    void close();

private:
    struct Buffered {};
    HTTPConnection(Buffered, std::string bytes);

    int m_descriptor = -1;
    std::mutex m_clientLock;
    std::optional<std::string> m_clientFound;
    std::string m_buffer;
    size_t m_position = 0;
    std::mutex m_writeLock;
    std::atomic<bool> m_isClosed{false};
    bool m_isHead = false;
};

}  // namespace brisel::containers
