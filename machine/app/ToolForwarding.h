#pragma once
// The per-machine tool relay's sender: a tool call becomes a tool request to the main app, and the
// app's final reply becomes the call's answer.
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"
#include "shared/model/SnapshotReport.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace brisel {

namespace MachineLink {
struct ToolRequest;
struct ToolReply;
}  // namespace MachineLink

// Posts a request and waits for its final reply; throws what sending or waiting threw.
using ToolRequestSender = std::function<MachineLink::ToolReply(const MachineLink::ToolRequest&)>;
// The same, awaited on the main queue; none when no reply came.
using AsyncToolRequestSender =
    std::function<dispatch::Task<std::optional<MachineLink::ToolReply>>(MachineLink::ToolRequest)>;

// Sends `action` with `argument` (none: the request carries no argument). The snapshots and message
// of a reply that is ok and carries snapshots; otherwise throws
// BriselError (message) with the reply's message, or "Brisel couldn't do that." without one.
std::pair<SnapshotReport, std::string> forwardToolRequestToMainApp(const std::string& action, const UUID& machine,
                                                                   const std::optional<std::string>& argument,
                                                                   const ToolRequestSender& send);

}  // namespace brisel
