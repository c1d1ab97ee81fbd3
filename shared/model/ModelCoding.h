#pragma once
// The JSON forms of the model's records. Only .cpp files and tests include this header: it brings in
// nlohmann's JSON.
#include "shared/model/AgentRecords.h"
#include "shared/model/DisplaySettings.h"
#include "shared/model/GuestAccount.h"
#include "shared/model/Keyed.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/MachineInstallation.h"
#include "shared/model/NetworkChoice.h"
#include "shared/model/SharedFolder.h"

#include <nlohmann/json.hpp>

namespace brisel {

nlohmann::json encodeFixedDisplay(const FixedDisplay& display);
FixedDisplay decodeFixedDisplay(const Keyed& object);

nlohmann::json encodeNetworkChoice(const NetworkChoice& choice);
NetworkChoice decodeNetworkChoice(const Keyed& object);

nlohmann::json encodeMacDisplay(const MacDisplay& display);
MacDisplay decodeMacDisplay(const Keyed& object);
nlohmann::json encodeMachineHardware(const MachineHardware& hardware);
MachineHardware decodeMachineHardware(const Keyed& object);

nlohmann::json encodeSharedFolder(const SharedFolder& folder);
SharedFolder decodeSharedFolder(const Keyed& object);
nlohmann::json encodeForwardedPort(const ForwardedPort& port);
ForwardedPort decodeForwardedPort(const Keyed& object);
nlohmann::json encodeSocketForward(const SocketForward& forward);
SocketForward decodeSocketForward(const Keyed& object);

nlohmann::json encodeGuestAccount(const GuestAccount& account);
GuestAccount decodeGuestAccount(const Keyed& object);
nlohmann::json encodeGuestVersion(const GuestVersion& version);
GuestVersion decodeGuestVersion(const Keyed& object);
nlohmann::json encodeGuestToolsUser(const GuestToolsUser& user);
GuestToolsUser decodeGuestToolsUser(const Keyed& object);

nlohmann::json encodeInstallerPlace(const InstallerPlace& place);
InstallerPlace decodeInstallerPlace(const Keyed& object);
nlohmann::json encodeMachineInstallation(const MachineInstallation& installation);
MachineInstallation decodeMachineInstallation(const Keyed& object);

nlohmann::json encodeAgentOSSetup(const AgentOSSetup& setup);
AgentOSSetup decodeAgentOSSetup(const Keyed& object);
nlohmann::json encodeAgentCall(const AgentCall& call);
AgentCall decodeAgentCall(const Keyed& object);
nlohmann::json encodeShortcutMapping(const ShortcutMapping& mapping);
ShortcutMapping decodeShortcutMapping(const Keyed& object);

// Decodes every element of the array at `key` with `decode`; a failing element fails the key.
template <class T, class Decode>
std::vector<T> decodeArray(const Keyed& object, std::string_view key, Decode decode) {
    std::vector<T> list;
    const nlohmann::json& array = object.array(key);
    for (size_t i = 0; i < array.size(); ++i) list.push_back(decode(Keyed(array[i], object.elementPath(key, i))));
    return list;
}

}  // namespace brisel
