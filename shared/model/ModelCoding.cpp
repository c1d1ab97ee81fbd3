#include "shared/model/ModelCoding.h"

#include "foundation/Base64.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

namespace brisel {

using nlohmann::json;
using Kind = DecodingError::Kind;

BriselError::BriselError(const std::string& clause) : std::runtime_error("Brisel can't go on: " + clause + ".") {}
BriselError::~BriselError() = default;

Date decodeFileDate(std::string_view text, const std::string& path) {
    if (auto date = parseISO8601(text)) return *date;
    throw DecodingError(Kind::corruptedData, path, "Invalid date: " + std::string(text));
}

std::string encodeFileDate(Date date) { return formatISO8601(date, ISO8601Fraction::milliseconds); }

std::string encodeFileJSON(const json& value) { return encodePrettyJSON(value); }

json encodeFixedDisplay(const FixedDisplay& display) {
    return {{"width", display.width}, {"height", display.height}, {"scale", display.scale}};
}

FixedDisplay decodeFixedDisplay(const JSONRecord& object) {
    FixedDisplay display{object.integer<int64_t>("width"), object.integer<int64_t>("height"),
                         object.integer<int64_t>("scale")};
    if ((display.scale != 1 && display.scale != 2) || display.width < 1 || display.height < 1)
        object.fail(Kind::corruptedData, "scale", "Not a fixed display: " + display.text());
    return display;
}

json encodeNetworkChoice(const NetworkChoice& choice) {
    json object = {{"mode", networkModeText(choice.mode)}};
    if (choice.bridgedInterface) object["bridgedInterface"] = *choice.bridgedInterface;
    return object;
}

NetworkChoice decodeNetworkChoice(const JSONRecord& object) {
    NetworkChoice choice;
    if (const json* mode = object.find("mode"); mode && mode->is_string())
        choice.mode = networkModeFromText(mode->get<std::string>()).value_or(NetworkMode::shared);
    choice.bridgedInterface = object.optionalString("bridgedInterface");
    return choice;
}

json encodeMacDisplay(const MacDisplay& display) {
    return {{"widthInPixels", display.widthInPixels},
            {"heightInPixels", display.heightInPixels},
            {"pixelsPerInch", display.pixelsPerInch}};
}

MacDisplay decodeMacDisplay(const JSONRecord& object) {
    return {object.integer<int64_t>("widthInPixels"), object.integer<int64_t>("heightInPixels"),
            object.integer<int64_t>("pixelsPerInch")};
}

json encodeMachineHardware(const MachineHardware& h) {
    json object = {{"cpuCount", h.cpuCount},
                   {"memorySize", h.memorySize},
                   {"speakersEnabled", h.speakersEnabled},
                   {"microphoneEnabled", h.microphoneEnabled},
                   {"gpuAcceleration", h.gpuAcceleration},
                   {"direct3D12", h.direct3D12},
                   {"liveSound", h.liveSound},
                   {"separateSound", h.separateSound},
                   {"rosetta", h.rosetta},
                   {"nestedVirtualization", h.nestedVirtualization},
                   {"usbInput", h.usbInput},
                   {"toolsDisk", h.toolsDisk},
                   {"networkMode", networkModeText(h.networkMode)},
                   {"liveNetwork", h.liveNetwork},
                   {"nativeBridge", h.nativeBridge},
                   {"keepsSharedFolders", h.keepsSharedFolders}};
    if (h.bridgedInterface) object["bridgedInterface"] = *h.bridgedInterface;
    if (h.sharedMTU) object["sharedMTU"] = *h.sharedMTU;
    if (h.localNetwork) object["localNetwork"] = *h.localNetwork;
    if (h.macDisplay) object["macDisplay"] = encodeMacDisplay(*h.macDisplay);
    if (h.macOSBuild) object["macOSBuild"] = *h.macOSBuild;
    return object;
}

MachineHardware decodeMachineHardware(const JSONRecord& o) {
    MachineHardware h;
    h.cpuCount = o.integer<int64_t>("cpuCount");
    h.memorySize = o.integer<uint64_t>("memorySize");
    h.speakersEnabled = o.boolean("speakersEnabled");
    h.microphoneEnabled = o.boolean("microphoneEnabled");
    h.gpuAcceleration = o.optionalBoolean("gpuAcceleration").value_or(false);
    h.direct3D12 = o.optionalBoolean("direct3D12").value_or(false);
    h.liveSound = o.optionalBoolean("liveSound").value_or(false);
    h.separateSound = o.optionalBoolean("separateSound").value_or(false);
    h.rosetta = o.optionalBoolean("rosetta").value_or(false);
    h.nestedVirtualization = o.optionalBoolean("nestedVirtualization").value_or(false);
    h.usbInput = o.optionalBoolean("usbInput").value_or(false);
    h.toolsDisk = o.optionalBoolean("toolsDisk").value_or(false);
    if (const json* mode = o.find("networkMode"); mode && mode->is_string())
        h.networkMode = networkModeFromText(mode->get<std::string>()).value_or(NetworkMode::shared);
    h.bridgedInterface = o.optionalString("bridgedInterface");
    h.liveNetwork = o.optionalBoolean("liveNetwork").value_or(false);
    h.nativeBridge = o.optionalBoolean("nativeBridge").value_or(false);
    h.sharedMTU = o.optionalInteger<int64_t>("sharedMTU");
    h.localNetwork = o.optionalBoolean("localNetwork");
    try {
        if (auto display = o.optionalRecord("macDisplay")) h.macDisplay = decodeMacDisplay(*display);
    } catch (const DecodingError&) {
        h.macDisplay.reset();  // a bad display record is dropped
    }
    h.keepsSharedFolders = o.optionalBoolean("keepsSharedFolders").value_or(false);
    h.macOSBuild = o.optionalString("macOSBuild");
    return h;
}

json encodeSharedFolder(const SharedFolder& f) {
    json object = {{"id", f.id.string()}, {"name", f.name}, {"path", f.path}, {"isReadOnly", f.isReadOnly}};
    if (f.bookmark) object["bookmark"] = base64Encode(std::span<const uint8_t>(*f.bookmark));
    return object;
}

SharedFolder decodeSharedFolder(const JSONRecord& o) {
    SharedFolder f;
    f.id = o.uuid("id");
    f.name = o.string("name");
    f.path = o.string("path");
    if (auto bookmark = o.optionalString("bookmark")) {
        try {
            f.bookmark = base64Decode(*bookmark);
        } catch (const FoundationError&) {
            o.fail(Kind::corruptedData, "bookmark", "“" + o.pathOf("bookmark") + "” is not base64.");
        }
    }
    f.isReadOnly = o.boolean("isReadOnly");
    return f;
}

json encodeForwardedPort(const ForwardedPort& p) {
    return {{"id", p.id.string()}, {"hostPort", p.hostPort}, {"guestPort", p.guestPort}};
}

ForwardedPort decodeForwardedPort(const JSONRecord& o) {
    return {o.uuid("id"), o.integer<uint16_t>("hostPort"), o.integer<uint16_t>("guestPort")};
}

json encodeSocketForward(const SocketForward& f) { return {{"port", f.port}, {"path", f.path}, {"toVM", f.toVM}}; }

SocketForward decodeSocketForward(const JSONRecord& o) {
    return {o.integer<uint32_t>("port"), o.string("path"), o.boolean("toVM")};
}

json encodeGuestAccount(const GuestAccount& a) {
    return {{"name", a.name},
            {"fullName", a.fullName},
            {"password", a.password},
            {"logsInAutomatically", a.logsInAutomatically},
            {"enablesRemoteLogin", a.enablesRemoteLogin}};
}

GuestAccount decodeGuestAccount(const JSONRecord& o) {
    GuestAccount a;
    a.name = o.string("name");
    a.fullName = o.string("fullName");
    a.password = o.string("password");
    a.logsInAutomatically = o.optionalBoolean("logsInAutomatically").value_or(true);
    a.enablesRemoteLogin = o.optionalBoolean("enablesRemoteLogin").value_or(false);
    return a;
}

json encodeGuestVersion(const GuestVersion& v) { return {{"name", v.name}, {"build", v.build}}; }
GuestVersion decodeGuestVersion(const JSONRecord& o) { return {o.string("name"), o.string("build")}; }
json encodeGuestToolsUser(const GuestToolsUser& u) { return {{"name", u.name}, {"fullName", u.fullName}}; }
GuestToolsUser decodeGuestToolsUser(const JSONRecord& o) { return {o.string("name"), o.string("fullName")}; }

std::optional<InstallerPlace::Kind> InstallerPlace::kindFromKey(std::string_view key) {
    if (key == "baseOS") return Kind::baseOS;
    if (key == "machine") return Kind::machine;
    if (key == "folder") return Kind::folder;
    return std::nullopt;
}

json encodeInstallerPlace(const InstallerPlace& place) {
    switch (place.kind) {
    case InstallerPlace::Kind::baseOS: return {{"baseOS", json::object()}};
    case InstallerPlace::Kind::machine: return {{"machine", json::object()}};
    case InstallerPlace::Kind::folder: return {{"folder", {{"path", place.path}}}};
    }
    return json::object();
}

InstallerPlace decodeInstallerPlace(const JSONRecord& o) {
    std::optional<InstallerPlace::Kind> found;
    std::string foundKey;
    int count = 0;
    for (const auto& [key, value] : o.json().items()) {
        if (auto kind = InstallerPlace::kindFromKey(key)) {
            ++count;
            found = kind;
            foundKey = key;
        }
    }
    if (count != 1) {
        throw DecodingError(Kind::typeMismatch, o.path(), "Invalid number of keys found, expected one.");
    }
    JSONRecord inner = o.record(foundKey);
    if (*found == InstallerPlace::Kind::folder) return InstallerPlace::folder(inner.string("path"));
    return {*found, {}};
}

json encodeMachineInstallation(const MachineInstallation& m) {
    json object = {{"source", m.source}};
    if (m.installer) object["installer"] = *m.installer;
    if (m.isDVD) object["isDVD"] = *m.isDVD;
    if (m.isCopied) object["isCopied"] = *m.isCopied;
    if (m.isInstalled) object["isInstalled"] = *m.isInstalled;
    if (m.installsUpdates) object["installsUpdates"] = *m.installsUpdates;
    if (m.isStopped) object["isStopped"] = *m.isStopped;
    if (m.installerPlace) object["installerPlace"] = encodeInstallerPlace(*m.installerPlace);
    return object;
}

MachineInstallation decodeMachineInstallation(const JSONRecord& o) {
    MachineInstallation m;
    m.source = o.string("source");
    m.installer = o.optionalString("installer");
    m.isDVD = o.optionalBoolean("isDVD");
    m.isCopied = o.optionalBoolean("isCopied");
    m.isInstalled = o.optionalBoolean("isInstalled");
    m.installsUpdates = o.optionalBoolean("installsUpdates");
    m.isStopped = o.optionalBoolean("isStopped");
    if (auto place = o.optionalRecord("installerPlace")) m.installerPlace = decodeInstallerPlace(*place);
    return m;
}

namespace {

// A value kept as compact JSON text; null when the text is not JSON (or nests too deeply).
json keptValue(const std::string& text) {
    try {
        return parseJSON(text, "a kept value");
    } catch (const FoundationError&) {
        return nullptr;
    }
}

}  // namespace

json encodeAgentOSSetup(const AgentOSSetup& setup) {
    json object = json::object();
    for (const auto& [key, text] : setup.otherFields) {
        json value = keptValue(text);
        if (!value.is_null()) object[key] = std::move(value);
    }
    object["internet"] = setup.internet;
    if (setup.startCommand) object["startCommand"] = *setup.startCommand;
    return object;
}

AgentOSSetup decodeAgentOSSetup(const JSONRecord& o) {
    AgentOSSetup setup;
    setup.internet = o.optionalBoolean("internet").value_or(true);
    setup.startCommand = o.optionalString("startCommand");
    for (const auto& [key, value] : o.json().items()) {
        if (key == "internet" || key == "startCommand" || value.is_null()) continue;
        setup.otherFields[key] = encodeCompactJSON(value);
    }
    return setup;
}

json encodeAgentCall(const AgentCall& call) { return {{"token", call.token}, {"id", call.id}}; }
AgentCall decodeAgentCall(const JSONRecord& o) { return {o.string("token"), o.string("id")}; }

}  // namespace brisel
