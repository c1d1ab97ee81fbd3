#include "machine/app/ToolForwarding.h"

#include "shared/link/ToolMessages.h"
#include "shared/model/DecodingError.h"

namespace brisel {

std::pair<SnapshotReport, std::string> forwardToolRequestToMainApp(const std::string& action, const UUID& machine,
                                                                   const std::optional<std::string>& argument,
                                                                   const ToolRequestSender& send) {
    MachineLink::ToolRequest request;
    request.id = UUID::random();
    request.action = action;
    request.machine = machine.string();
    request.argument = argument;
    request.agent = true;
    MachineLink::ToolReply reply = send(request);
    if (reply.ok && reply.snapshots) return {*reply.snapshots, reply.message.value_or("")};
    throw BriselError::message(reply.message.value_or("Brisel couldn't do that."));
}

}  // namespace brisel
