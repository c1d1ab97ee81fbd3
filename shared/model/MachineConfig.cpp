#include "shared/model/MachineConfig.h"

#include "shared/model/ModelCoding.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace brisel {

using nlohmann::json;
using Kind = DecodingError::Kind;

namespace {

// Every key of the file, in the order they are read.
const std::set<std::string, std::less<>>& knownKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "id", "name", "guest", "baseBuild", "baseDiskID", "cpuCount", "memorySize", "diskLimit", "networkEnabled",
        "agentControlEnabled", "speakersEnabled", "microphoneEnabled", "cameraEnabled", "camera", "bluetoothEnabled",
        "locationEnabled", "gpuAcceleration", "direct3D12", "isTerminalOnly", "agentOS", "rosettaEnabled",
        "nestedVirtualizationEnabled", "sharedFolders", "forwardedPorts", "socketForwards", "network", "localNetwork",
        "defaultShortcuts", "shortcuts", "clipboardEnabled", "dragAndDropEnabled", "naturalScrolling",
        "signsInAutomatically", "signsInWithTouchID", "autoSignInSetUp", "startsAtLogin", "macAddress", "account",
        "isProvisioned", "offlineSetup", "createdAt", "session", "guestVersion", "guestHostName", "installation",
        "basicDisplay", "displayRepairPending", "reinstallsToolsFromDrive", "lastDisplayRecovery",
        "displayRecoveries", "secureBootEnabled", "secureBootApplied", "secureBootWaitsForBitLocker", "hardwareID",
        "view", "renderScale", "display", "frameLimit", LegacyKeys::frameRateLimit};
    return keys;
}

// Runs `read` and gives nullopt instead of its decoding failure: for the keys whose bad values are
// dropped rather than failing the file.
template <class F>
auto dropped(F read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

std::optional<FrameRateLimit> frameLimitAt(const JSONRecord& o, std::string_view key) {
    const json* value = o.find(key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return frameRateLimitFromNumber(value->get<int64_t>());
}

template <class T>
T clampTo(T value, T low, T high) {
    return std::min(std::max(value, low), high);
}

}  // namespace

bool MachineConfig::operator==(const MachineConfig& o) const {
    return id == o.id && name == o.name && guest == o.guest && baseBuild == o.baseBuild && baseDiskID == o.baseDiskID &&
           cpuCount == o.cpuCount && memorySize == o.memorySize && diskLimit == o.diskLimit &&
           networkEnabled == o.networkEnabled && agentControlEnabled == o.agentControlEnabled &&
           speakersEnabled == o.speakersEnabled && microphoneEnabled == o.microphoneEnabled &&
           cameraEnabled == o.cameraEnabled && camera == o.camera && bluetoothEnabled == o.bluetoothEnabled &&
           locationEnabled == o.locationEnabled && gpuAcceleration == o.gpuAcceleration &&
           direct3D12 == o.direct3D12 && isTerminalOnly == o.isTerminalOnly && agentOS == o.agentOS &&
           rosettaEnabled == o.rosettaEnabled && nestedVirtualizationEnabled == o.nestedVirtualizationEnabled &&
           sharedFolders == o.sharedFolders && forwardedPorts == o.forwardedPorts &&
           socketForwards == o.socketForwards && ownNetwork == o.ownNetwork && defaultNetwork == o.defaultNetwork &&
           ownLocalNetwork == o.ownLocalNetwork && defaultLocalNetwork == o.defaultLocalNetwork &&
           usesDefaultShortcuts == o.usesDefaultShortcuts && ownShortcuts == o.ownShortcuts &&
           clipboardEnabled == o.clipboardEnabled && dragAndDropEnabled == o.dragAndDropEnabled &&
           naturalScrolling == o.naturalScrolling && signsInAutomatically == o.signsInAutomatically &&
           signsInWithTouchID == o.signsInWithTouchID && autoSignInSetUp == o.autoSignInSetUp &&
           startsAtLogin == o.startsAtLogin && macAddress == o.macAddress && account == o.account &&
           isProvisioned == o.isProvisioned && offlineSetup == o.offlineSetup && createdAt == o.createdAt &&
           session == o.session && guestVersion == o.guestVersion && guestHostName == o.guestHostName &&
           installation == o.installation && basicDisplay == o.basicDisplay &&
           displayRepairPending == o.displayRepairPending && reinstallsToolsFromDrive == o.reinstallsToolsFromDrive &&
           lastDisplayRecovery == o.lastDisplayRecovery && displayRecoveries == o.displayRecoveries &&
           secureBoot == o.secureBoot && secureBootApplied == o.secureBootApplied &&
           secureBootWaitsForBitLocker == o.secureBootWaitsForBitLocker && hardwareID == o.hardwareID &&
           view == o.view && renderScale == o.renderScale && display == o.display &&
           frameRateLimit == o.frameRateLimit;
}

std::string MachineConfig::symbolName() const {
    if (agentOS) return "shippingbox";
    if (isTerminalOnly) return "apple.terminal";
    switch (guest) {
    case GuestOS::macOS: return "apple.logo";
    case GuestOS::windows: return "square.grid.2x2.fill";
    case GuestOS::linux: return "apple.meditate";
    }
    return "apple.logo";
}

MachineConfig MachineConfig::decode(std::string_view text) {
    return decode(text, NetworkChoice::savedDefault(), savedDefaultLocalNetwork());
}

MachineConfig MachineConfig::decode(std::string_view text, const NetworkChoice& defaultNetwork,
                                    bool defaultLocalNetwork) {
    // Malformed text, a number too large for any type and nesting too deep for the writer to walk
    // again all fail the file as corrupted data, with the parser's sentence.
    json document;
    try {
        document = parseJSON(text, "config.json");
    } catch (const FoundationError& error) {
        throw DecodingError(DecodingError::Kind::corruptedData, {}, error.what());
    }
    JSONRecord o(document, "config.json");
    MachineConfig c;
    c.defaultNetwork = defaultNetwork;
    c.defaultLocalNetwork = defaultLocalNetwork;

    c.id = o.uuid("id");
    c.name = o.string("name");
    if (auto guest = o.optionalString("guest")) {
        auto value = guestOSFromText(*guest);
        if (!value) o.fail(Kind::corruptedData, "guest", "“guest” is not macOS, windows or linux: " + *guest);
        c.guest = *value;
    }
    c.baseBuild = o.string("baseBuild");
    c.baseDiskID = o.optionalUUID("baseDiskID");
    c.cpuCount = o.integer<int64_t>("cpuCount");
    c.memorySize = o.integer<uint64_t>("memorySize");
    c.diskLimit = o.optionalInteger<int64_t>("diskLimit").value_or(128000000000);
    c.networkEnabled = o.optionalBoolean("networkEnabled").value_or(true);
    c.agentControlEnabled = o.optionalBoolean("agentControlEnabled").value_or(true);
    c.speakersEnabled = o.optionalBoolean("speakersEnabled").value_or(true);
    c.microphoneEnabled = o.optionalBoolean("microphoneEnabled").value_or(false);
    c.cameraEnabled = o.optionalBoolean("cameraEnabled").value_or(false);
    c.camera = o.optionalString("camera");
    c.bluetoothEnabled = o.optionalBoolean("bluetoothEnabled").value_or(false);
    c.locationEnabled = o.optionalBoolean("locationEnabled").value_or(false);
    c.gpuAcceleration = o.optionalBoolean("gpuAcceleration").value_or(false);
    c.direct3D12 = o.optionalBoolean("direct3D12").value_or(true);
    c.isTerminalOnly = o.optionalBoolean("isTerminalOnly").value_or(false);
    if (auto agentOS = o.optionalRecord("agentOS")) c.agentOS = decodeAgentOSSetup(*agentOS);
    c.rosettaEnabled = o.optionalBoolean("rosettaEnabled").value_or(false);
    c.nestedVirtualizationEnabled = o.optionalBoolean("nestedVirtualizationEnabled").value_or(false);
    if (o.has("sharedFolders")) c.sharedFolders = decodeArray<SharedFolder>(o, "sharedFolders", decodeSharedFolder);
    if (o.has("forwardedPorts")) c.forwardedPorts = decodeArray<ForwardedPort>(o, "forwardedPorts", decodeForwardedPort);
    if (o.has("socketForwards"))
        c.socketForwards = dropped([&] { return decodeArray<SocketForward>(o, "socketForwards", decodeSocketForward); })
                               .value_or(std::vector<SocketForward>{});
    if (o.has("network"))
        c.ownNetwork = dropped([&] { return decodeNetworkChoice(o.record("network")); });
    c.ownLocalNetwork = o.optionalBoolean("localNetwork");
    c.usesDefaultShortcuts = o.optionalBoolean("defaultShortcuts").value_or(true);
    if (o.has("shortcuts")) {
        // Kept element by element: one the program cannot read is written back as it was.
        try {
            c.ownShortcuts = decodeShortcutList(encodeCompactJSON(o.value("shortcuts")));
        } catch (const FoundationError&) {
            c.ownShortcuts.clear();  // not a list at all
        }
    }
    c.clipboardEnabled = o.optionalBoolean("clipboardEnabled").value_or(true);
    c.dragAndDropEnabled = o.optionalBoolean("dragAndDropEnabled").value_or(true);
    c.naturalScrolling = o.optionalBoolean("naturalScrolling");
    c.signsInAutomatically = o.optionalBoolean("signsInAutomatically").value_or(false);
    c.signsInWithTouchID = o.optionalBoolean("signsInWithTouchID").value_or(true);
    c.autoSignInSetUp = o.optionalBoolean("autoSignInSetUp").value_or(false);
    c.startsAtLogin = o.optionalBoolean("startsAtLogin").value_or(false);
    c.macAddress = o.string("macAddress");
    c.account = decodeGuestAccount(o.record("account"));
    c.isProvisioned = o.boolean("isProvisioned");
    c.offlineSetup = o.optionalBoolean("offlineSetup").value_or(true);
    c.createdAt = o.date("createdAt");
    if (auto session = o.optionalRecord("session")) c.session = decodeMachineHardware(*session);
    if (o.has("guestVersion"))
        c.guestVersion = dropped([&] { return decodeGuestVersion(o.record("guestVersion")); });
    c.guestHostName = o.optionalString("guestHostName");
    if (auto installation = o.optionalRecord("installation")) c.installation = decodeMachineInstallation(*installation);
    c.basicDisplay = o.optionalBoolean("basicDisplay").value_or(false);
    c.displayRepairPending = o.optionalBoolean("displayRepairPending").value_or(false);
    c.reinstallsToolsFromDrive = o.optionalBoolean("reinstallsToolsFromDrive").value_or(false);
    c.lastDisplayRecovery = o.optionalDate("lastDisplayRecovery");
    c.displayRecoveries = o.optionalInteger<int64_t>("displayRecoveries").value_or(0);
    c.secureBoot = o.optionalBoolean("secureBootEnabled").value_or(c.guest == GuestOS::windows);
    c.secureBootApplied = o.optionalBoolean("secureBootApplied").value_or(false);
    c.secureBootWaitsForBitLocker = o.optionalBoolean("secureBootWaitsForBitLocker").value_or(false);
    c.hardwareID = o.optionalUUID("hardwareID");
    if (const json* view = o.find("view"); view && view->is_string())
        c.view = machineViewFromText(view->get<std::string>()).value_or(MachineView::window);
    if (const json* scale = o.find("renderScale"); scale && scale->is_number_integer() &&
                                                    !(scale->is_number_unsigned() && scale->get<uint64_t>() > 100))
        c.renderScale = renderScaleFromNumber(scale->get<int64_t>()).value_or(RenderScale::full);
    if (o.has("display")) c.display = dropped([&] { return decodeFixedDisplay(o.record("display")); });

    if (auto limit = frameLimitAt(o, "frameLimit")) {
        c.frameRateLimit = *limit;
    } else if (auto legacy = frameLimitAt(o, LegacyKeys::frameRateLimit)) {
        // Earlier versions had no way to say "off" apart from 60.
        c.frameRateLimit = *legacy == FrameRateLimit::sixty ? FrameRateLimit::off : *legacy;
    }

    // A damaged or hand-edited file must not ask for impossible hardware.
    c.cpuCount = clampTo<int64_t>(c.cpuCount, 1, maximumCPUCount);
    c.memorySize = std::min(c.memorySize, maximumMemorySize);
    c.diskLimit = clampTo<int64_t>(c.diskLimit, 0, maximumDiskLimit);
    c.displayRecoveries = std::max<int64_t>(c.displayRecoveries, 0);

    for (const auto& [key, value] : document.items()) {
        if (!knownKeys().contains(key)) c.unknownKeys[key] = encodeCompactJSON(value);
    }
    return c;
}

std::string MachineConfig::encode() const {
    json o = json::object();
    for (const auto& [key, text] : unknownKeys) {
        try {
            o[key] = parseJSON(text, key);
        } catch (const FoundationError&) {
            // not JSON (a caller's own text): nothing to keep
        }
    }
    o["id"] = id.string();
    o["name"] = name;
    o["guest"] = guestOSText(guest);
    o["baseBuild"] = baseBuild;
    if (baseDiskID) o["baseDiskID"] = baseDiskID->string();
    o["cpuCount"] = cpuCount;
    o["memorySize"] = memorySize;
    o["diskLimit"] = diskLimit;
    o["networkEnabled"] = networkEnabled;
    o["speakersEnabled"] = speakersEnabled;
    o["microphoneEnabled"] = microphoneEnabled;
    o["gpuAcceleration"] = gpuAcceleration;
    o["direct3D12"] = direct3D12;
    json folders = json::array();
    for (const auto& folder : sharedFolders) folders.push_back(encodeSharedFolder(folder));
    o["sharedFolders"] = std::move(folders);
    o["macAddress"] = macAddress;
    o["account"] = encodeGuestAccount(account);
    o["isProvisioned"] = isProvisioned;
    o["offlineSetup"] = offlineSetup;
    o["createdAt"] = encodeFileDate(createdAt);
    if (session) o["session"] = encodeMachineHardware(*session);
    if (guestVersion) o["guestVersion"] = encodeGuestVersion(*guestVersion);
    if (guestHostName) o["guestHostName"] = *guestHostName;
    o["agentControlEnabled"] = agentControlEnabled;
    json ports = json::array();
    for (const auto& port : forwardedPorts) ports.push_back(encodeForwardedPort(port));
    o["forwardedPorts"] = std::move(ports);
    json sockets = json::array();
    for (const auto& forward : socketForwards) sockets.push_back(encodeSocketForward(forward));
    o["socketForwards"] = std::move(sockets);
    o["rosettaEnabled"] = rosettaEnabled;
    o["nestedVirtualizationEnabled"] = nestedVirtualizationEnabled;
    o["clipboardEnabled"] = clipboardEnabled;
    o["dragAndDropEnabled"] = dragAndDropEnabled;
    if (naturalScrolling) o["naturalScrolling"] = *naturalScrolling;
    if (installation) o["installation"] = encodeMachineInstallation(*installation);
    o["basicDisplay"] = basicDisplay;
    o["displayRepairPending"] = displayRepairPending;
    o["reinstallsToolsFromDrive"] = reinstallsToolsFromDrive;
    if (lastDisplayRecovery) o["lastDisplayRecovery"] = encodeFileDate(*lastDisplayRecovery);
    o["displayRecoveries"] = displayRecoveries;
    o["secureBootApplied"] = secureBootApplied;
    o["secureBootWaitsForBitLocker"] = secureBootWaitsForBitLocker;
    if (hardwareID) o["hardwareID"] = hardwareID->string();
    o["isTerminalOnly"] = isTerminalOnly;
    if (agentOS) o["agentOS"] = encodeAgentOSSetup(*agentOS);
    o["view"] = machineViewText(view);
    o["renderScale"] = int64_t(renderScale);
    if (display) o["display"] = encodeFixedDisplay(*display);
    o["frameLimit"] = int64_t(frameRateLimit);
    o["defaultShortcuts"] = usesDefaultShortcuts;
    o["shortcuts"] = parseJSON(encodeShortcutList(ownShortcuts), "shortcuts");
    o["signsInAutomatically"] = signsInAutomatically;
    o["signsInWithTouchID"] = signsInWithTouchID;
    o["autoSignInSetUp"] = autoSignInSetUp;
    o["startsAtLogin"] = startsAtLogin;
    o["cameraEnabled"] = cameraEnabled;
    if (camera) o["camera"] = *camera;
    o["locationEnabled"] = locationEnabled;
    o["bluetoothEnabled"] = bluetoothEnabled;
    if (ownNetwork) o["network"] = encodeNetworkChoice(*ownNetwork);
    if (ownLocalNetwork) o["localNetwork"] = *ownLocalNetwork;
    o["secureBootEnabled"] = secureBoot;
    o.erase(LegacyKeys::frameRateLimit);
    return encodeFileJSON(o);
}

std::string MachineConfig::diskFileName() const {
    if (agentOS) return "disk.img";
    return guest == GuestOS::windows ? "disk.qcow2" : "disk.asif";
}

}  // namespace brisel
