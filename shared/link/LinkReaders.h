#pragma once
// The readers of the link notifications' user info: each answers nullopt for anything malformed or
// addressed elsewhere. The observers in LinkPosting use them; the fuzz target drives them directly.
#include "foundation/UUID.h"
#include "platform/notifications/NotificationCenter.h"
#include "shared/link/MachineCommand.h"
#include "shared/model/MachineReport.h"
#include "shared/link/ToolMessages.h"

#include <optional>
#include <string>
#include <utility>

namespace brisel::MachineLink {

using UserInfo = NotificationCenter::UserInfo;

struct CommandMessage {
    Command command;
    std::optional<UUID> request;
    std::optional<std::string> argument;
};
// `own` is the machine's upper-case id text.
std::optional<CommandMessage> readCommand(const UserInfo& info, const std::string& own);
std::optional<std::pair<MachineMenuItem, std::optional<std::string>>> readMenuItem(const UserInfo& info,
                                                                                   const std::string& own);
std::optional<MachineReport> readReport(const UserInfo& info);
std::optional<ToolRequest> readToolRequest(const UserInfo& info);
std::optional<ToolReply> readToolReply(const UserInfo& info);
std::optional<std::pair<UUID, bool>> readTerminalTab(const UserInfo& info);
std::optional<std::pair<UUID, std::optional<std::string>>> readOpenSettings(const UserInfo& info);

}  // namespace brisel::MachineLink
