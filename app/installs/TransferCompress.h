#pragma once
// Compressing a machine for transfer from the library: the checks, the library's one job slot, the
// machine's window closed, the background body and the log line.
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <memory>

namespace brisel {

class Machine;
class MachineStore;

namespace MachineTransfer {

// Compresses a stopped machine into `destination`. Throws BriselMessage with the refusals'
// sentences, or the background body's error.
dispatch::Task<void> compress(std::shared_ptr<Machine> machine, std::filesystem::path destination, MachineStore& store);
// Refuses an installing machine, shuts it down for the transfer, then compresses it.
dispatch::Task<void> shutDownAndCompress(std::shared_ptr<Machine> machine, std::filesystem::path destination,
                                         MachineStore& store);

}  // namespace MachineTransfer
}  // namespace brisel
