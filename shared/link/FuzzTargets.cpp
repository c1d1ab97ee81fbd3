#include "shared/link/FuzzTargets.h"

#include "shared/link/LinkReaders.h"
#include "shared/link/LinkText.h"

#include <string_view>

namespace brisel {

namespace {

std::string_view text(std::span<const uint8_t> input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}

template <class Record>
void decode(std::span<const uint8_t> input) {
    try {
        auto record = Record::decode(text(input));
        // What decodes must encode and decode to the same record.
        if (!(Record::decode(record.encode()) == record)) __builtin_trap();
    } catch (const std::exception&) {
    }
}

}  // namespace

void fuzzMessageText(std::span<const uint8_t> input) {
    (void)MachineLink::decodeMessageText(text(input));
}

void fuzzPoint(std::span<const uint8_t> input) {
    (void)MachineLink::parsePoint(text(input));
}

void fuzzMachineReport(std::span<const uint8_t> input) {
    decode<MachineReport>(input);
}

void fuzzToolRequest(std::span<const uint8_t> input) {
    decode<MachineLink::ToolRequest>(input);
}

void fuzzToolReply(std::span<const uint8_t> input) {
    decode<MachineLink::ToolReply>(input);
}

void fuzzLinkNotification(std::span<const uint8_t> input) {
    NotificationCenter::Notification notification;
    try {
        notification = NotificationCenter::readFrame(input);
    } catch (const NotificationCenter::Failure&) {
        return;
    }
    const auto& info = notification.userInfo;
    const std::string own = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    (void)MachineLink::readCommand(info, own);
    (void)MachineLink::readMenuItem(info, own);
    (void)MachineLink::readReport(info);
    (void)MachineLink::readToolRequest(info);
    (void)MachineLink::readToolReply(info);
    (void)MachineLink::readTerminalTab(info);
    (void)MachineLink::readOpenSettings(info);
}

}  // namespace brisel
