#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brisel::containers {

class HTTPConnection;

// The body of one request, framed by Content-Length or by the chunked transfer coding (which wins),
// delivered in pieces straight from the connection.
class HTTPBody {
public:
    // JSON bodies are read whole up to this size; a larger one is refused.
    static constexpr size_t jsonLimit = 64u << 20;

    HTTPBody(HTTPConnection& connection, const std::map<std::string, std::string>& headers);

    // The next piece, at most `count` bytes and never past the current chunk; none at the end.
    std::optional<std::string> read(size_t count = 65536);
    // Reads and drops what is left.
    void drain();
    // The body as a JSON object: empty when the body is empty, not JSON or not an object. A body
    // over 64 MiB is refused with a 400 rather than answered as if it were empty.
    nlohmann::json readJSONObject();
    // Writes the rest of the body to `file` (created or emptied); ContainerError when it can't.
    void save(const std::filesystem::path& file);

    bool isDone() const { return m_isDone; }

private:
    HTTPConnection& m_connection;
    int64_t m_left = 0;
    bool m_chunked = false;
    int64_t m_chunkLeft = 0;
    bool m_isDone = false;
};

}  // namespace brisel::containers
