#include "shared/link/ToolMessages.h"

#include "foundation/Base64.h"
#include "foundation/JSONFile.h"
#include "shared/model/LinkCoding.h"

namespace brisel::MachineLink {

using nlohmann::json;
using namespace linkcoding;

namespace {

std::optional<std::vector<uint8_t>> optionalData(const JSONRecord& record, std::string_view key) {
    auto text = record.optionalString(key);
    if (!text) return std::nullopt;
    try {
        return base64Decode(*text);
    } catch (const FoundationError&) {
        record.fail(key, "is not base64 data");
    }
}

}  // namespace

std::string ToolRequest::encode() const {
    json object{{"id", id.string()}, {"action", action}, {"machine", machine}, {"agent", agent}};
    put(object, "argument", argument);
    if (library) object["library"] = base64Encode(*library);
    put(object, "commandLine", commandLine);
    put(object, "keepsPassword", keepsPassword);
    return encodeCompactJSON(object);
}

ToolRequest ToolRequest::decode(std::string_view text) {
    const json value = parseJSON(text, "the tool request");
    JSONRecord record(value, "the tool request");
    ToolRequest request;
    request.id = uuid(record, "id");
    request.action = record.string("action");
    request.machine = record.string("machine");
    request.argument = record.optionalString("argument");
    request.agent = record.boolean("agent");
    request.library = optionalData(record, "library");
    request.commandLine = record.optionalBoolean("commandLine");
    request.keepsPassword = record.optionalBoolean("keepsPassword");
    return request;
}

std::string ToolReply::encode() const {
    json object{{"id", id.string()}, {"ok", ok}, {"isFinal", isFinal}};
    put(object, "message", message);
    if (snapshots) object["snapshots"] = parseJSON(snapshots->encode(), "the snapshot report");
    if (library) object["library"] = base64Encode(*library);
    return encodeCompactJSON(object);
}

ToolReply ToolReply::decode(std::string_view text) {
    const json value = parseJSON(text, "the tool reply");
    JSONRecord record(value, "the tool reply");
    ToolReply reply;
    reply.id = uuid(record, "id");
    reply.ok = record.boolean("ok");
    reply.message = record.optionalString("message");
    reply.isFinal = record.boolean("isFinal");
    if (auto snapshots = record.optionalRecord("snapshots"))
        reply.snapshots = SnapshotReport::decode(encodeCompactJSON(snapshots->json()));
    reply.library = optionalData(record, "library");
    return reply;
}

}  // namespace brisel::MachineLink
