#pragma once
// Writing variables into the bytes of a UEFI variable store as the guest firmware keeps it in its
// variables flash (a firmware volume holding an authenticated or plain variable store).
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

namespace UEFIVariables {

// Adds each (name, value) as a variable of the EFI global variable vendor with attributes 7
// (non-volatile, boot-service and runtime access); an earlier variable of the same name is marked
// deleted. Returns the changed bytes. Throws BriselError when the bytes are not a store it can parse
// or the store has no room.
std::vector<uint8_t> set(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& variables,
                         std::vector<uint8_t> store);

// The live variables of the global vendor in a store, in store order (for checks and tests).
std::vector<std::pair<std::string, std::vector<uint8_t>>> globalVariables(std::span<const uint8_t> store);

}  // namespace UEFIVariables

}  // namespace brisel
