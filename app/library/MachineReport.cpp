#include "app/library/MachineReport.h"

#include "shared/model/DecodingError.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

using nlohmann::json;

namespace brisel {

namespace {

std::optional<std::vector<std::string>> texts(const JSONRecord& o, std::string_view key) {
    if (!o.has(key)) return std::nullopt;
    const json& list = o.array(key);
    std::vector<std::string> values;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string()) o.fail(DecodingError::Kind::typeMismatch, key, "“" + o.pathOf(key) + "” holds a non-text.");
        values.push_back(list[i].get<std::string>());
    }
    return values;
}

std::optional<double> number(const JSONRecord& o, std::string_view key) {
    const json* value = o.find(key);
    if (!value) return std::nullopt;
    if (!value->is_number()) o.fail(DecodingError::Kind::typeMismatch, key, "“" + o.pathOf(key) + "” is not a number.");
    return value->get<double>();
}

std::optional<std::string> whole(const JSONRecord& o, std::string_view key) {
    const json* value = o.find(key);
    if (!value) return std::nullopt;
    return encodeCompactJSON(*value);
}

}  // namespace

MachineReport MachineReport::decode(std::string_view text) {
    json document = parseJSON(text, "the machine's report");
    JSONRecord o(document, "the machine report");
    MachineReport r;
    r.id = o.uuid("id");
    r.processID = o.integer<int32_t>("processID");
    std::string status = o.string("status");
    auto parsed = machineStatusFromText(status);
    if (!parsed) o.fail(DecodingError::Kind::corruptedData, "status", "“" + status + "” is not a machine status.");
    r.status = *parsed;
    r.diskUsage = o.integer<int64_t>("diskUsage");
    r.lastActive = o.date("lastActive");
    r.lastError = o.optionalString("lastError");
    r.completed = o.optionalUUID("completed");
    r.failure = o.optionalString("failure");
    r.snapshotsRevision = o.optionalInteger<int64_t>("snapshotsRevision");
    if (auto installing = o.optionalRecord("installing")) {
        InstallStatus s;
        s.title = installing->string("title");
        s.fraction = number(*installing, "fraction");
        s.detail = installing->optionalString("detail");
        r.installing = s;
    }
    r.progress = number(o, "progress");
    r.internetAddress = o.optionalString("internetAddress");
    r.localAddress = o.optionalString("localAddress");
    r.usbDevices = texts(o, "usbDevices");
    r.bluetoothDevices = texts(o, "bluetoothDevices");
    r.canRestart = o.optionalBoolean("canRestart");
    r.quitting = o.optionalBoolean("quitting");
    r.canReinstallTools = o.optionalBoolean("canReinstallTools");
    r.fullScreen = o.optionalBoolean("fullScreen");
    r.canDrop = o.optionalBoolean("canDrop");
    r.canChangeAgents = o.optionalBoolean("canChangeAgents");
    r.agentApprovalNeeded = o.optionalBoolean("agentApprovalNeeded");
    r.dropsThroughSpice = o.optionalBoolean("dropsThroughSpice");
    r.toolsConnected = o.optionalBoolean("toolsConnected");
    r.settingUpOffline = o.optionalBoolean("settingUpOffline");
    r.terminalReady = o.optionalBoolean("terminalReady");
    r.settingUp = o.optionalBoolean("settingUp");
    r.ownWindow = o.optionalBoolean("ownWindow");
    r.agentConfiguration = whole(o, "agentConfiguration");
    r.agentStatus = whole(o, "agentStatus");
    r.appsOnMac = whole(o, "appsOnMac");
    r.sharedFoldersDrive = whole(o, "sharedFoldersDrive");
    return r;
}

void fuzzMachineReport(std::span<const uint8_t> input) {
    try {
        (void)MachineReport::decode(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
}

}  // namespace brisel
