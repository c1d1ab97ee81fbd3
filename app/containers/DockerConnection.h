#pragma once
// The app's side of the container engine's Docker Engine API: one HTTP/1.1 exchange on a fresh
// connection to the engine's Unix socket. Everything here blocks the calling thread, so callers run
// it off the main thread.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

// The transport's failure, with the sentence the user sees.
class DockerClientError : public std::runtime_error {
public:
    enum class Kind { io, notRunning, timedOut };

    static DockerClientError io(const std::string& sentence) { return DockerClientError(Kind::io, sentence); }
    static DockerClientError notRunning() { return DockerClientError(Kind::notRunning, "The container engine isn't running."); }
    static DockerClientError timedOut() {
        return DockerClientError(Kind::timedOut, "The container engine didn't answer in time.");
    }

    Kind kind() const { return m_kind; }

private:
    DockerClientError(Kind kind, const std::string& sentence) : std::runtime_error(sentence), m_kind(kind) {}
    Kind m_kind;
};

// An answer whose status the caller refuses.
class DockerAPIError : public std::runtime_error {
public:
    DockerAPIError(int status, std::string message);

    int status() const { return m_status; }
    const std::string& message() const { return m_message; }
    bool operator==(const DockerAPIError& other) const {
        return m_status == other.m_status && m_message == other.m_message;
    }

private:
    int m_status;
    std::string m_message;
};

struct DockerResponse {
    int status = 0;
    // Names lowercased; a header sent more than once keeps its values joined with ", ".
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;

    // The sentence for a failing answer: the engine's JSON "message" when there is one, else the body
    // as text, trimmed.
    std::string errorMessage() const;
};

using DockerQuery = std::vector<std::pair<std::string, std::string>>;

class DockerConnection {
public:
    // Collected bodies end here: an engine that never stops talking can't exhaust the app's memory.
    static constexpr size_t bodyCap = size_t(64) << 20;
    static constexpr size_t lineLimit = 65536;

    // Receives the body in pieces; false stops the reading.
    using BodyHandler = std::function<bool(std::span<const uint8_t>)>;

    // Throws DockerClientError.
    static DockerConnection connect(const std::filesystem::path& socket);
    ~DockerConnection();
    DockerConnection(DockerConnection&& other) noexcept;
    DockerConnection& operator=(DockerConnection&&) = delete;
    DockerConnection(const DockerConnection&) = delete;

    // Seconds of the uptime clock at which waiting for answer bytes fails; none waits without limit.
    std::optional<double> deadline;

    // The body as sent: nothing, bytes as they are, or a JSON value written compactly with slashes
    // left alone.
    static std::vector<uint8_t> encodeBody(const nlohmann::json* value);
    static std::vector<uint8_t> encodeBody(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

    // The request head, ending with its empty line; the body goes right after it.
    static std::string writeRequest(std::string_view method, std::string_view path, const DockerQuery& query,
                                    size_t bodySize, bool json, bool upgrade);
    // name=value pairs in the given order, each side percent-encoded but for letters, digits and "-._~".
    static std::string queryText(const DockerQuery& query);
    // A path segment (a container id, an image or volume name) as it may stand inside a path.
    static std::string pathSegment(std::string_view segment);

    void send(std::span<const uint8_t> bytes);
    void send(std::string_view bytes) { send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); }
    DockerResponse readHead();
    // True when the body was read to its end (or there is none), false when the handler stopped it.
    bool readBody(int status, const std::map<std::string, std::string>& headers, std::string_view method,
                  const BodyHandler& handler);
    void close();
    bool isClosed() const { return m_closed; }
    int descriptor() const { return m_descriptor; }

    // Handlers that collect into `collected`: the first fails past bodyCap, the second stops there.
    static BodyHandler tooBig(std::vector<uint8_t>& collected);
    static BodyHandler collectCapped(std::vector<uint8_t>& collected);

    // One whole exchange: connect, send, read the answer with tooBig, close.
    static DockerResponse request(const std::filesystem::path& socket, std::string_view method, std::string_view path,
                                  const DockerQuery& query, const nlohmann::json* body, double timeLimit);

    // The uptime clock (monotonic seconds) deadlines are measured on.
    static double uptimeNow();

    // A line of at most `limit` bytes before its line feed, less a carriage return; none at the end.
    std::optional<std::string> readLine(size_t limit = lineLimit);

private:
    explicit DockerConnection(int descriptor);
    void waitReadable();
    bool fill();
    size_t unconsumed() const { return m_buffer.size() - m_position; }
    // Hands `count` bytes (or all until the end when `count` is none) to the handler.
    bool handOver(std::optional<uint64_t> count, const BodyHandler& handler, bool pieceLimit);

    int m_descriptor = -1;
    std::vector<uint8_t> m_buffer;
    size_t m_position = 0;
    std::vector<uint8_t> m_scratch;
    bool m_closed = false;
};

}  // namespace brisel
