#pragma once
// What the library asks of a machine's state, over the machine link's own status and install progress.
#include "shared/model/MachineStatus.h"

#include <optional>
#include <string_view>

namespace brisel {

std::string_view machineStatusText(MachineStatus status);
std::optional<MachineStatus> machineStatusFromText(std::string_view text);
// starting through reverting: a process works on the machine.
bool isActive(MachineStatus status);

}  // namespace brisel
