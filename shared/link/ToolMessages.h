#pragma once
// Tool requests from a machine process (an agent's tool call or the `brisel` command line) to the
// main app, and the app's replies. JSON with the field names as keys; data as base64 text; absent
// optionals left out.
#include "foundation/UUID.h"
#include "shared/model/SnapshotReport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::MachineLink {

struct ToolRequest {
    UUID id;
    std::string action;  // "library" for a library tool
    std::string machine;  // a machine's UUID text
    std::optional<std::string> argument;
    bool agent = false;
    std::optional<std::vector<uint8_t>> library;  // JSON {"tool": name, "arguments": object}
    std::optional<bool> commandLine;
    std::optional<bool> keepsPassword;
    friend bool operator==(const ToolRequest&, const ToolRequest&) = default;

    std::string encode() const;
    // Throws JSONRecord::Failure or FoundationError on anything that is not a request.
    static ToolRequest decode(std::string_view json);
};

struct ToolReply {
    UUID id;  // the request's
    bool ok = false;
    std::optional<std::string> message;
    bool isFinal = false;  // false: the request was taken; true: this is its answer
    std::optional<SnapshotReport> snapshots;
    std::optional<std::vector<uint8_t>> library;  // the library tool's answer, a JSON object
    friend bool operator==(const ToolReply&, const ToolReply&) = default;

    std::string encode() const;
    static ToolReply decode(std::string_view json);
};

}  // namespace brisel::MachineLink
