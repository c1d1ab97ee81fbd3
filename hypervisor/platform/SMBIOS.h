#pragma once
// The SMBIOS 3.0 entry point and structure table that the firmware installs for the guest.
#include "hypervisor/platform/HardwareIdentity.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

struct SMBIOSTables {
    std::vector<uint8_t> anchor;  // "etc/smbios/smbios-anchor"
    std::vector<uint8_t> tables;  // "etc/smbios/smbios-tables"
};

SMBIOSTables buildSMBIOS(const std::optional<HardwareIdentity>& identity, uint64_t cpuCount);

}  // namespace korvane
