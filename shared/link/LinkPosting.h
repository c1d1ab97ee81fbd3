#pragma once
// Posting and observing the machine link's notifications. Observers run on the main queue; malformed
// or foreign notifications are ignored without a message. A machine is named in "machine" by its
// upper-case UUID text.
#include "foundation/UUID.h"
#include "platform/notifications/NotificationCenter.h"
#include "shared/link/MachineCommand.h"

#include <functional>
#include <optional>
#include <string>

namespace brisel {

struct MachineReport;

namespace MachineLink {

struct ToolRequest;
struct ToolReply;

using Token = NotificationCenter::Token;

// The center the link uses: the user's, unless a test put another in place.
NotificationCenter& center();
void useCenter(NotificationCenter* center);  // nullptr: the user's again

// The app's side.
// Posts a command to one machine (its id) or to every machine process ("*" when `machine` is empty).
void postCommand(Command command, const std::optional<UUID>& machine, const std::optional<UUID>& request = {},
                 const std::optional<std::string>& argument = {});
void postMenuItem(MachineMenuItem item, const UUID& machine, const std::optional<std::string>& argument = {});
[[nodiscard]] Token observeReports(std::function<void(const MachineReport&)> handler);
[[nodiscard]] Token observeTerminalTabRequests(std::function<void(const UUID& machine, bool activate)> handler);
[[nodiscard]] Token observeOpenSettingsRequests(
    std::function<void(const UUID& machine, const std::optional<std::string>& pane)> handler);
[[nodiscard]] Token observeToolRequests(std::function<void(const ToolRequest&)> handler);
void postToolReply(const ToolReply& reply);

// The machine process's side.
// Commands to "*" or exactly to `machine`'s upper-case id.
[[nodiscard]] Token observeCommands(
    const UUID& machine,
    std::function<void(Command, const std::optional<UUID>& request, const std::optional<std::string>& argument)> handler);
// Menu items to exactly `machine` ("*" is not accepted).
[[nodiscard]] Token observeMenuItems(
    const UUID& machine, std::function<void(MachineMenuItem, const std::optional<std::string>& argument)> handler);
[[nodiscard]] Token observeToolReplies(std::function<void(const ToolReply&)> handler);
// A report that cannot be encoded or posted is dropped silently.
void postReport(const MachineReport& report);
void postTerminalTabRequest(const UUID& machine, bool activate);
void postOpenSettingsRequest(const UUID& machine, const std::optional<std::string>& pane);
// Throws NotificationCenter::Failure when the request is too large to post.
void postToolRequest(const ToolRequest& request);

}  // namespace MachineLink
}  // namespace brisel
