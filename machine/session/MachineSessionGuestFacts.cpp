// What the guest learns of the Mac: its location (when allowed), its battery and its clock.
#include "machine/session/MachineSession.h"

#include "foundation/Base64.h"
#include "hypervisor/platform/BatteryStatus.h"
#include "hypervisor/platform/BatteryWatcher.h"
#include "machine/session/GuestToolsListener.h"
#include "platform/dispatch/Queue.h"

#include <nlohmann/json.hpp>

namespace brisel {

bool MachineSession::wantsGuestLocation() const {
    return m_config.guest == GuestOS::linux && !m_config.isTerminalOnly && m_config.locationEnabled;
}

void MachineSession::updateLocation() {
    bool wanted = wantsGuestLocation();
    if (wanted) {
        if (!location && makeLocationSource) {
            location = makeLocationSource();
            std::weak_ptr<MachineSession> weak = weak_from_this();
            location->onPlace = [weak](const MacLocation& place) {
                if (auto strong = weak.lock()) strong->sendLocation(place);
            };
            location->onChange = [weak] {
                if (auto strong = weak.lock()) strong->syncLocationState();
            };
            location->setHeld(m_status != MachineStatus::running);
        }
        if (reconnectTerminal) reconnectTerminal();
    } else {
        if (auto source = std::exchange(location, nullptr)) source->stop();
        if (locationInUse || locationProblem) {
            locationInUse = false;
            locationProblem.reset();
            notify();
        }
    }
    if (privilegedConnection && privilegedConnection->hasConnection() && privilegedFeatures.count("location") &&
        locationSent != wanted) {
        if (privilegedConnection->send(wanted ? "location on" : "location off")) locationSent = wanted;
    }
}

std::string MachineSession::locationPayload(const MacLocation& place) {
    nlohmann::json object = {{"lat", place.latitude}, {"lon", place.longitude}, {"accuracy", place.accuracy}};
    if (place.altitude) object["alt"] = *place.altitude;
    return base64Encode(object.dump());  // nlohmann keeps object keys sorted
}

void MachineSession::sendLocation(const MacLocation& place) {
    if (privilegedConnection) (void)privilegedConnection->send("location " + locationPayload(place));
}

void MachineSession::syncLocationState() {
    if (!location) return;
    bool inUse = location->isInUse();
    auto problem = location->problem();
    if (inUse == locationInUse && problem == locationProblem) return;
    locationInUse = inUse;
    locationProblem = problem;
    notify();
}

void MachineSession::updateBattery() {
    if (m_config.guest != GuestOS::linux || !toolsFeatures.count("battery")) return;
    if (!batteryWatcher) {
        std::weak_ptr<MachineSession> weak = weak_from_this();
        batteryWatcher = std::make_shared<korvane::BatteryWatcher>([weak](const korvane::BatteryStatus& status) {
            dispatch::main().async([weak, status] {
                if (auto strong = weak.lock()) strong->sendBattery(status);
            });
        });
    }
    sendBattery(korvane::BatteryStatus::now());
}

void MachineSession::sendBattery(const korvane::BatteryStatus& status) {
    if (m_config.guest != GuestOS::linux || !toolsFeatures.count("battery")) return;
    std::string text = status.linuxText();
    if (text == batterySent || !m_tools) return;
    if (m_tools->send("battery " + text)) batterySent = text;
}

}  // namespace brisel
