#pragma once
// The identity pieces of a Mac platform as the virtualization layer accepts them. A hardware model is
// the data a restore image names (any non-empty bytes here: the simulated Mac runs every model); a
// machine identifier is a binary property list holding the integer chip identifier "ECID".
#include <cstdint>
#include <span>

namespace virtualization {

bool isMacHardwareModel(std::span<const uint8_t> data);
bool isMacMachineIdentifier(std::span<const uint8_t> data);

}  // namespace virtualization
