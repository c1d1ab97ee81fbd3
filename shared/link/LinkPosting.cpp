#include "shared/link/LinkPosting.h"

#include "shared/link/LinkReaders.h"

#include "shared/link/MachineLinkNames.h"
#include "shared/model/MachineReport.h"
#include "shared/link/ToolMessages.h"

#include <atomic>

namespace brisel::MachineLink {

namespace {

std::atomic<NotificationCenter*> testCenter{nullptr};

using Notification = NotificationCenter::Notification;

const std::string* text(const UserInfo& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.is(PropertyList::Kind::string)) return nullptr;
    return &it->second.string();
}

std::string_view bytesOf(const UserInfo& info, const char* key, bool& found) {
    auto it = info.find(key);
    found = it != info.end() && it->second.is(PropertyList::Kind::data);
    if (!found) return {};
    const auto& bytes = it->second.data().bytes;
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

PropertyList::Data dataOf(const std::string& text) {
    return PropertyList::Data{std::vector<uint8_t>(text.begin(), text.end())};
}

Token observe(const char* name, std::function<void(const Notification&)> handler) {
    return center().addObserver(name, dispatch::main(), std::move(handler));
}

}  // namespace

NotificationCenter& center() {
    if (NotificationCenter* test = testCenter.load()) return *test;
    return NotificationCenter::shared();
}

void useCenter(NotificationCenter* replacement) {
    testCenter = replacement;
}

void postCommand(Command command, const std::optional<UUID>& machine, const std::optional<UUID>& request,
                 const std::optional<std::string>& argument) {
    UserInfo info{{"command", std::string(rawValue(command))}, {"machine", machine ? machine->string() : "*"}};
    if (request) info.emplace("request", request->string());
    if (argument) info.emplace("argument", *argument);
    center().post(commandNotification, info);
}

void postMenuItem(MachineMenuItem item, const UUID& machine, const std::optional<std::string>& argument) {
    UserInfo info{{"item", std::string(rawValue(item))}, {"machine", machine.string()}};
    if (argument) info.emplace("argument", *argument);
    center().post(menuNotification, info);
}

std::optional<CommandMessage> readCommand(const UserInfo& info, const std::string& own) {
    const std::string* target = text(info, "machine");
    if (!target || (*target != "*" && *target != own)) return std::nullopt;
    const std::string* word = text(info, "command");
    if (!word) return std::nullopt;
    auto command = MachineLink::command(*word);
    if (!command) return std::nullopt;
    CommandMessage message{*command, std::nullopt, std::nullopt};
    if (const std::string* id = text(info, "request")) message.request = UUID::parse(*id);
    if (const std::string* value = text(info, "argument")) message.argument = *value;
    return message;
}

std::optional<std::pair<MachineMenuItem, std::optional<std::string>>> readMenuItem(const UserInfo& info,
                                                                                   const std::string& own) {
    const std::string* target = text(info, "machine");
    if (!target || *target != own) return std::nullopt;
    const std::string* word = text(info, "item");
    if (!word) return std::nullopt;
    auto item = machineMenuItem(*word);
    if (!item) return std::nullopt;
    std::optional<std::string> argument;
    if (const std::string* value = text(info, "argument")) argument = *value;
    return std::pair{*item, argument};
}

namespace {

template <class Record>
std::optional<Record> readJSON(const UserInfo& info, const char* key) {
    bool found = false;
    std::string_view json = bytesOf(info, key, found);
    if (!found) return std::nullopt;
    try {
        return Record::decode(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<MachineReport> readReport(const UserInfo& info) {
    return readJSON<MachineReport>(info, "report");
}

std::optional<ToolRequest> readToolRequest(const UserInfo& info) {
    return readJSON<ToolRequest>(info, "request");
}

std::optional<ToolReply> readToolReply(const UserInfo& info) {
    return readJSON<ToolReply>(info, "reply");
}

std::optional<std::pair<UUID, bool>> readTerminalTab(const UserInfo& info) {
    const std::string* machine = text(info, "machine");
    if (!machine) return std::nullopt;
    auto id = UUID::parse(*machine);
    if (!id) return std::nullopt;
    bool activate = true;  // missing or not a Boolean
    auto it = info.find("activate");
    if (it != info.end() && it->second.is(PropertyList::Kind::boolean)) activate = it->second.boolean();
    return std::pair{*id, activate};
}

std::optional<std::pair<UUID, std::optional<std::string>>> readOpenSettings(const UserInfo& info) {
    const std::string* machine = text(info, "machine");
    if (!machine) return std::nullopt;
    auto id = UUID::parse(*machine);
    if (!id) return std::nullopt;
    std::optional<std::string> pane;
    if (const std::string* name = text(info, "pane")) pane = *name;
    return std::pair{*id, pane};
}

Token observeReports(std::function<void(const MachineReport&)> handler) {
    return observe(reportNotification, [handler = std::move(handler)](const Notification& notification) {
        if (auto report = readReport(notification.userInfo)) handler(*report);
    });
}

Token observeTerminalTabRequests(std::function<void(const UUID& machine, bool activate)> handler) {
    return observe(terminalTabNotification, [handler = std::move(handler)](const Notification& notification) {
        if (auto request = readTerminalTab(notification.userInfo)) handler(request->first, request->second);
    });
}

Token observeOpenSettingsRequests(
    std::function<void(const UUID& machine, const std::optional<std::string>& pane)> handler) {
    return observe(openSettingsNotification, [handler = std::move(handler)](const Notification& notification) {
        if (auto request = readOpenSettings(notification.userInfo)) handler(request->first, request->second);
    });
}

Token observeToolRequests(std::function<void(const ToolRequest&)> handler) {
    return observe(toolRequestNotification, [handler = std::move(handler)](const Notification& notification) {
        if (auto request = readToolRequest(notification.userInfo)) handler(*request);
    });
}

void postToolReply(const ToolReply& reply) {
    center().post(toolReplyNotification, {{"reply", dataOf(reply.encode())}});
}

Token observeCommands(
    const UUID& machine,
    std::function<void(Command, const std::optional<UUID>& request, const std::optional<std::string>& argument)> handler) {
    return observe(commandNotification, [own = machine.string(), handler = std::move(handler)](
                                            const Notification& notification) {
        if (auto message = readCommand(notification.userInfo, own))
            handler(message->command, message->request, message->argument);
    });
}

Token observeMenuItems(const UUID& machine,
                       std::function<void(MachineMenuItem, const std::optional<std::string>& argument)> handler) {
    return observe(menuNotification, [own = machine.string(), handler = std::move(handler)](
                                         const Notification& notification) {
        if (auto message = readMenuItem(notification.userInfo, own)) handler(message->first, message->second);
    });
}

Token observeToolReplies(std::function<void(const ToolReply&)> handler) {
    return observe(toolReplyNotification, [handler = std::move(handler)](const Notification& notification) {
        if (auto reply = readToolReply(notification.userInfo)) handler(*reply);
    });
}

void postReport(const MachineReport& report) {
    try {
        center().post(reportNotification, {{"report", dataOf(report.encode())}});
    } catch (const std::exception&) {
        // A report that cannot be encoded or sent is not posted; the next state change posts again.
    }
}

void postTerminalTabRequest(const UUID& machine, bool activate) {
    center().post(terminalTabNotification, {{"machine", machine.string()}, {"activate", activate}});
}

void postOpenSettingsRequest(const UUID& machine, const std::optional<std::string>& pane) {
    UserInfo info{{"machine", machine.string()}};
    if (pane) info.emplace("pane", *pane);
    center().post(openSettingsNotification, info);
}

void postToolRequest(const ToolRequest& request) {
    center().post(toolRequestNotification, {{"request", dataOf(request.encode())}});
}

}  // namespace brisel::MachineLink
