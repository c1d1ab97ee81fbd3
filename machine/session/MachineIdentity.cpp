#include "machine/session/MachineIdentity.h"

#include "machine/session/MachineSession.h"

#include <nlohmann/json.hpp>

namespace brisel {

std::string machineIdentityRecord(const MachineConfig& config, const BaseImage& base, const std::filesystem::path& folder,
                                  const std::optional<std::string>& internetAddress,
                                  const std::optional<std::string>& localAddress, bool toolsConnected) {
    auto orNull = [](const std::optional<std::string>& value) -> nlohmann::json {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json record;
    record["id"] = config.id.string();
    record["name"] = config.name;
    if (config.guestVersion) {
        record["system"] = config.guestVersion->name;
        record["systemBuild"] = config.guestVersion->build.empty() ? nlohmann::json(nullptr)
                                                                   : nlohmann::json(config.guestVersion->build);
    } else {
        record["system"] = base.displayName();
        record["systemBuild"] = nullptr;
    }
    record["hostName"] = orNull(config.guestHostName);
    record["internetAddress"] = orNull(internetAddress);
    record["localAddress"] = orNull(localAddress);
    record["tools"] = {{"version", orNull(MachineSession::recordedToolsVersion(folder))}, {"connected", toolsConnected}};
    // Text from the guest may hold bytes that are not UTF-8: they are replaced, never a thrown error.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brisel
