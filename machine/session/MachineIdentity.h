#pragma once
// The identity record a machine's status carries ("vm" in the agent control's status): which machine,
// what system, its host name and addresses, and which guest tools it has and whether they are
// connected. Absent values are explicit nulls. The tools version comes from the folder's
// "tools-connected" marker, so it is known while the guest is off.
#include "shared/model/BaseImage.h"
#include "shared/model/MachineConfig.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brisel {

// The record as compact JSON text.
std::string machineIdentityRecord(const MachineConfig& config, const BaseImage& base, const std::filesystem::path& folder,
                                  const std::optional<std::string>& internetAddress,
                                  const std::optional<std::string>& localAddress, bool toolsConnected);

}  // namespace brisel
