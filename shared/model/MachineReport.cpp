#include "shared/model/MachineReport.h"

#include "foundation/JSONFile.h"
#include "shared/model/LinkCoding.h"

namespace brisel {

using nlohmann::json;
using namespace linkcoding;

Date MachineReport::distantPast() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(Date::min()) + std::chrono::seconds(1);
}

namespace {

json encodeInstall(const InstallStatus& status) {
    json object{{"title", status.title}};
    put(object, "fraction", status.fraction);
    put(object, "detail", status.detail);
    return object;
}

InstallStatus decodeInstall(const JSONRecord& record) {
    return {record.string("title"), record.optionalNumber("fraction"), record.optionalString("detail")};
}

json encodeDrive(const SharedFoldersDrive& drive) {
    json object{{"state", std::string(rawValue(drive.state))}};
    put(object, "winFsp", drive.winFsp);
    if (drive.problem) object["problem"] = std::string(rawValue(*drive.problem));
    if (drive.nextTry) object["nextTry"] = encodeDate(*drive.nextTry);
    put(object, "detail", drive.detail);
    return object;
}

SharedFoldersDrive decodeDrive(const JSONRecord& record) {
    SharedFoldersDrive drive;
    auto state = sharedFoldersDriveState(record.string("state"));
    if (!state) record.fail("state", "is not a drive state");
    drive.state = *state;
    drive.winFsp = record.optionalString("winFsp");
    if (auto word = record.optionalString("problem")) {
        drive.problem = sharedFoldersDriveProblem(*word);
        if (!drive.problem) record.fail("problem", "is not a drive problem");
    }
    drive.nextTry = optionalDate(record, "nextTry");
    drive.detail = record.optionalString("detail");
    return drive;
}

json encodeApps(const AppsOnMacReport& apps) {
    json windows = json::array();
    for (const auto& window : apps.windows) windows.push_back({{"id", window.id}, {"title", window.title}});
    json object{{"on", apps.on}, {"showing", apps.showing}, {"windows", windows}};
    put(object, "unavailable", apps.unavailable);
    put(object, "frontApp", apps.frontApp);
    return object;
}

AppsOnMacReport decodeApps(const JSONRecord& record) {
    AppsOnMacReport apps{record.boolean("on"), record.boolean("showing"), record.optionalString("unavailable"),
                         record.optionalString("frontApp"), {}};
    const json& windows = record.array("windows");
    for (const json& element : windows) {
        JSONRecord window(element, "the report's appsOnMac.windows");
        apps.windows.push_back({window.string("id"), window.string("title")});
    }
    return apps;
}

}  // namespace

std::string MachineReport::encode() const {
    json object{{"id", id.string()},
                {"processID", processID},
                {"status", std::string(rawValue(status))},
                {"diskUsage", diskUsage},
                {"lastActive", encodeDate(lastActive)}};
    put(object, "lastError", lastError);
    put(object, "canRestart", canRestart);
    if (completed) object["completed"] = completed->string();
    put(object, "quitting", quitting);
    put(object, "canReinstallTools", canReinstallTools);
    put(object, "fullScreen", fullScreen);
    put(object, "failure", failure);
    put(object, "snapshotsRevision", snapshotsRevision);
    put(object, "canDrop", canDrop);
    if (agentConfiguration)
        object["agentConfiguration"] = {{"command", agentConfiguration->command}, {"args", agentConfiguration->args}};
    if (installing) object["installing"] = encodeInstall(*installing);
    put(object, "progress", progress);
    put(object, "canChangeAgents", canChangeAgents);
    put(object, "agentApprovalNeeded", agentApprovalNeeded);
    if (agentStatus) object["agentStatus"] = {{"added", agentStatus->added}, {"outdated", agentStatus->outdated}};
    put(object, "canCheckAccount", canCheckAccount);
    put(object, "dropsThroughSpice", dropsThroughSpice);
    put(object, "internetAddress", internetAddress);
    put(object, "localAddress", localAddress);
    put(object, "toolsConnected", toolsConnected);
    if (guestUser) object["guestUser"] = {{"name", guestUser->name}, {"fullName", guestUser->fullName}};
    put(object, "usbDevices", usbDevices);
    put(object, "bluetoothDevices", bluetoothDevices);
    if (touchIDRequest)
        object["touchIDRequest"] = {{"id", touchIDRequest->id.string()}, {"userName", touchIDRequest->userName}};
    put(object, "settingUpOffline", settingUpOffline);
    put(object, "terminalReady", terminalReady);
    put(object, "settingUp", settingUp);
    put(object, "terminalItems", terminalItems);
    put(object, "ownWindow", ownWindow);
    if (appsOnMac) object["appsOnMac"] = encodeApps(*appsOnMac);
    if (displays) {
        json part{{"canAdd", displays->canAdd}, {"canFillScreens", displays->canFillScreens}};
        put(part, "unavailable", displays->unavailable);
        put(part, "fillScreensUnavailable", displays->fillScreensUnavailable);
        object["displays"] = part;
    }
    if (sharedFoldersDrive) object["sharedFoldersDrive"] = encodeDrive(*sharedFoldersDrive);
    return encodePrettyJSON(object);
}

MachineReport MachineReport::decode(std::string_view text) {
    const json value = parseJSON(text, "the machine report");
    JSONRecord record(value, "the machine report");
    MachineReport report;
    report.id = uuid(record, "id");
    report.processID = record.integer<int32_t>("processID");
    auto status = machineStatus(record.string("status"));
    if (!status) record.fail("status", "is not a machine status");
    report.status = *status;
    report.diskUsage = record.integer<int64_t>("diskUsage");
    report.lastActive = decodeDate(record, "lastActive");
    report.lastError = record.optionalString("lastError");
    report.canRestart = record.optionalBoolean("canRestart");
    report.completed = optionalUUID(record, "completed");
    report.quitting = record.optionalBoolean("quitting");
    report.canReinstallTools = record.optionalBoolean("canReinstallTools");
    report.fullScreen = record.optionalBoolean("fullScreen");
    report.failure = record.optionalString("failure");
    report.snapshotsRevision = record.optionalInteger<int64_t>("snapshotsRevision");
    report.canDrop = record.optionalBoolean("canDrop");
    if (auto part = record.optionalRecord("agentConfiguration"))
        report.agentConfiguration = CodingAgentConfiguration{part->string("command"), part->strings("args")};
    if (auto part = record.optionalRecord("installing")) report.installing = decodeInstall(*part);
    report.progress = record.optionalNumber("progress");
    report.canChangeAgents = record.optionalBoolean("canChangeAgents");
    report.agentApprovalNeeded = record.optionalBoolean("agentApprovalNeeded");
    if (auto part = record.optionalRecord("agentStatus"))
        report.agentStatus = CodingAgentStatus{part->strings("added"), part->strings("outdated")};
    report.canCheckAccount = record.optionalBoolean("canCheckAccount");
    report.dropsThroughSpice = record.optionalBoolean("dropsThroughSpice");
    report.internetAddress = record.optionalString("internetAddress");
    report.localAddress = record.optionalString("localAddress");
    report.toolsConnected = record.optionalBoolean("toolsConnected");
    if (auto part = record.optionalRecord("guestUser"))
        report.guestUser = GuestToolsUser{part->string("name"), part->string("fullName")};
    report.usbDevices = optionalStrings(record, "usbDevices");
    report.bluetoothDevices = optionalStrings(record, "bluetoothDevices");
    if (auto part = record.optionalRecord("touchIDRequest"))
        report.touchIDRequest = TouchIDRequest{uuid(*part, "id"), part->string("userName")};
    report.settingUpOffline = record.optionalBoolean("settingUpOffline");
    report.terminalReady = record.optionalBoolean("terminalReady");
    report.settingUp = record.optionalBoolean("settingUp");
    report.terminalItems = optionalStrings(record, "terminalItems");
    report.ownWindow = record.optionalBoolean("ownWindow");
    if (auto part = record.optionalRecord("appsOnMac")) report.appsOnMac = decodeApps(*part);
    if (auto part = record.optionalRecord("displays"))
        report.displays = DisplaysReport{part->boolean("canAdd"), part->optionalString("unavailable"),
                                         part->boolean("canFillScreens"), part->optionalString("fillScreensUnavailable")};
    if (auto part = record.optionalRecord("sharedFoldersDrive")) report.sharedFoldersDrive = decodeDrive(*part);
    return report;
}

}  // namespace brisel
