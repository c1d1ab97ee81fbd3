#pragma once
// The records of a command run in a guest and the lines they travel in:
//   host → runner  "exec <id> <base64 request>", "exec-admin <id> <base64 request>", "exec-cancel <id>"
//   runner → host  "exec-output <id> stdout|stderr <base64 bytes>", "exec-result <id> <base64 result>"
// Lines from the guest are hostile: the readers give no record for anything malformed or too big.
#include "foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct GuestExecutionRequest {
    struct Limits {
        long long arguments = 0;
        long long argumentBytes = 0;
        long long requestBytes = 0;
        std::string problem;
        bool operator==(const Limits&) const = default;
        // The limit sets in use.
        static Limits shortTools();  // guest tools without "exec-long"
        static Limits linux();
        static Limits macOS();
        static Limits windows();
    };

    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    long long timeoutSeconds = 30;
    std::optional<uint32_t> user;
    std::optional<std::string> arch;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<bool> stream;

    GuestExecutionRequest() = default;
    // From an agent's tool arguments; VMControlFailure with the agent's text. Never sets user or stream.
    GuestExecutionRequest(const nlohmann::json& arguments, const Limits& limits);

    // What to send to a macOS (true) or Linux guest; VMControlFailure for x64 on Linux.
    GuestExecutionRequest resolvingArch(bool onMac) const;

    std::string encodedJSON() const;
    static std::optional<GuestExecutionRequest> decode(std::string_view json);
    bool operator==(const GuestExecutionRequest&) const = default;
};

struct GuestExecutionReply {
    struct Result {
        std::string stdoutText;  // JSON "stdout"
        std::string stderrText;  // JSON "stderr"
        std::optional<long long> exitCode;
        bool timedOut = false;
        bool cancelled = false;
        bool truncated = false;
        std::optional<std::string> error;
        std::string user;
        std::optional<bool> elevated;

        std::string encodedJSON() const;
        static std::optional<Result> decode(std::string_view json);
        bool operator==(const Result&) const = default;
    };

    UUID request;
    Result result;

    // The text after "exec-result ".
    static std::optional<GuestExecutionReply> fromLine(std::string_view text);
    bool operator==(const GuestExecutionReply&) const = default;
};

struct GuestExecutionOutput {
    UUID request;
    bool stderrPiece = false;  // the piece belongs to standard error
    std::vector<uint8_t> bytes;

    // The text after "exec-output ".
    static std::optional<GuestExecutionOutput> fromLine(std::string_view text);
    bool operator==(const GuestExecutionOutput&) const = default;
};

// Lines to the guest's runner (without newline). Ids are upper case.
std::string execLine(const UUID& job, const GuestExecutionRequest& request, bool administrator);
std::string execCancelLine(const UUID& job);
// Canonical upper-case text of a job id.
std::string jobIdText(const UUID& job);

}  // namespace brisel
