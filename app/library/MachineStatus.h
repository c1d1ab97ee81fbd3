#pragma once
// The machine link's statuses, and which of them mean that a process works on the machine.
#include "shared/model/MachineStatus.h"

#include <optional>
#include <string_view>

namespace brisel {

std::string_view machineStatusText(MachineStatus status);
std::optional<MachineStatus> machineStatusFromText(std::string_view text);
// starting through reverting: a process works on the machine.
bool isActive(MachineStatus status);

}  // namespace brisel
