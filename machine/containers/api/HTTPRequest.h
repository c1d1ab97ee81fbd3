#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::containers {

class HTTPConnection;

// One request of the engine API, as the request reader parsed it.
struct HTTPRequest {
    // Header bytes (request line excluded) that one request may bring; more ends the connection,
    // so that a client cannot grow a thread's memory without end with endless header lines.
    static constexpr size_t headLimit = 1048576;

    std::string method;                                    // as sent, compared case-sensitively
    std::string path;                                      // components joined with "/"
    std::vector<std::string> components;                   // decoded, without the version
    std::optional<std::string> apiVersion;                 // "1.43" for /v1.43/…
    std::map<std::string, std::vector<std::string>> query;  // values in the order they came
    std::map<std::string, std::string> headers;            // lower-case names

    // The next request on the connection; none at the end of the stream, for a request line of
    // fewer than two parts, an overlong line or a head over `headLimit`.
    static std::optional<HTTPRequest> read(HTTPConnection& connection);
    // The target's path and query, as the reader fills them (tests and fuzzing use it alone).
    void setTarget(std::string_view target);

    std::optional<std::string> header(const std::string& name) const;
    std::optional<std::string> queryValue(const std::string& name) const;
    // "1" or "true" in any case.
    bool queryFlag(const std::string& name) const;
    // A decimal integer with an optional sign; none when absent, empty, malformed or out of range.
    std::optional<int64_t> queryInt(const std::string& name) const;
    // The "filters" parameter: name → texts; empty unless it is a JSON object.
    std::map<std::string, std::vector<std::string>> filters() const;
};

// "%41b" → "Ab"; none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace brisel::containers
