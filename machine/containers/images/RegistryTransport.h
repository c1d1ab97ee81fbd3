#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel::containers {

// The registry client's HTTP exchanges, on libcurl: http and https only, no cookies, a connection
// that moves nothing for 60 s or runs past an hour is dropped, certificate checks always on. The one
// place in the engine that knows the HTTP library.
class RegistryTransport {
public:
    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::string> headers;  // "Name: value"
        // The body, from a file (uploads) or from memory.
        std::optional<std::filesystem::path> uploadFile;
        std::optional<std::string> body;
        // Where the answer's body goes: memory (at most `bodyLimit` bytes) or a file.
        std::optional<std::filesystem::path> downloadTo;
        int64_t bodyLimit = 16 << 20;
        bool followRedirects = false;
        // Called about every quarter second with the bytes received; a true from `shouldStop` ends
        // the exchange.
        std::function<void(int64_t)> progress;
        std::function<bool()> shouldStop;
    };

    struct Response {
        long status = 0;
        std::map<std::string, std::string> headers;  // lower-case names, the last answer's
        std::string body;
    };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { unreachable, stopped, tooLarge };
        Failure(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
        ~Failure() override;
        Kind kind;
    };

    // Blocks until the exchange is over; Failure when it could not be completed.
    static Response perform(const Request& request);
};

}  // namespace brisel::containers
