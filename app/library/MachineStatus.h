#pragma once
// The machine link's statuses, and which of them mean that a process works on the machine.
#include "shared/link/MachineStatus.h"

namespace brisel {

// starting through reverting: a process works on the machine.
bool isActive(MachineStatus status);

}  // namespace brisel
