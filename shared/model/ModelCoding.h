#pragma once
// The JSON forms of the model's records, read through JSONRecord. Only the forward declarations of
// nlohmann::json come in here: the files that build values include <nlohmann/json.hpp> themselves.
#include "shared/model/AgentRecords.h"
#include "shared/model/DisplaySettings.h"
#include "shared/model/GuestAccount.h"
#include "shared/model/DecodingError.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/MachineInstallation.h"
#include "shared/model/NetworkChoice.h"
#include "shared/model/SharedFolder.h"

#include "foundation/ISO8601.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The date rule of the program's files: ISO 8601 in UTC with or without fractional seconds.
// Throws DecodingError (corrupted data) "Invalid date: <text>".
Date decodeFileDate(std::string_view text, const std::string& path = {});
// ISO 8601 in UTC with milliseconds ("2026-12-17T19:32:09.250Z").
std::string encodeFileDate(Date date);
// The program's JSON file text: pretty-printed, keys sorted, final newline.
std::string encodeFileJSON(const nlohmann::json& value);

nlohmann::json encodeFixedDisplay(const FixedDisplay& display);
FixedDisplay decodeFixedDisplay(const JSONRecord& object);

nlohmann::json encodeNetworkChoice(const NetworkChoice& choice);
NetworkChoice decodeNetworkChoice(const JSONRecord& object);

nlohmann::json encodeMacDisplay(const MacDisplay& display);
MacDisplay decodeMacDisplay(const JSONRecord& object);
nlohmann::json encodeMachineHardware(const MachineHardware& hardware);
MachineHardware decodeMachineHardware(const JSONRecord& object);

nlohmann::json encodeSharedFolder(const SharedFolder& folder);
SharedFolder decodeSharedFolder(const JSONRecord& object);
nlohmann::json encodeForwardedPort(const ForwardedPort& port);
ForwardedPort decodeForwardedPort(const JSONRecord& object);
nlohmann::json encodeSocketForward(const SocketForward& forward);
SocketForward decodeSocketForward(const JSONRecord& object);

nlohmann::json encodeGuestAccount(const GuestAccount& account);
GuestAccount decodeGuestAccount(const JSONRecord& object);
nlohmann::json encodeGuestVersion(const GuestVersion& version);
GuestVersion decodeGuestVersion(const JSONRecord& object);
nlohmann::json encodeGuestToolsUser(const GuestToolsUser& user);
GuestToolsUser decodeGuestToolsUser(const JSONRecord& object);

nlohmann::json encodeInstallerPlace(const InstallerPlace& place);
InstallerPlace decodeInstallerPlace(const JSONRecord& object);
nlohmann::json encodeMachineInstallation(const MachineInstallation& installation);
MachineInstallation decodeMachineInstallation(const JSONRecord& object);

nlohmann::json encodeAgentOSSetup(const AgentOSSetup& setup);
AgentOSSetup decodeAgentOSSetup(const JSONRecord& object);
nlohmann::json encodeAgentCall(const AgentCall& call);
AgentCall decodeAgentCall(const JSONRecord& object);

// Decodes every element of the array at `key` with `decode`; a failing element fails the key.
template <class T, class Decode>
std::vector<T> decodeArray(const JSONRecord& object, std::string_view key, Decode decode) {
    std::vector<T> list;
    for (const JSONRecord& element : object.records(key)) list.push_back(decode(element));
    return list;
}

}  // namespace brisel
