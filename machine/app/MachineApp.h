#pragma once
// The machine process's entry: BriselMachine is one executable started in several roles, chosen once
// from the command line in a fixed order. Every role but the machine app ends the process with its
// own exit status.
#include "foundation/UUID.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

enum class MachineProcessRole { commandLine, containers, mcpRelay, mcpLibrary, computer, machineApp };

struct MachineProcessChoice {
    MachineProcessRole role = MachineProcessRole::machineApp;
    // The role's own arguments: the tool's words for the command line, else the process's arguments
    // without the program path.
    std::vector<std::string> arguments;
    std::optional<UUID> computer;  // the remote computer's id for `computer`
};

// The command-line tool's words: everything after the program when the program's last path component
// is "brisel", everything after "--cli" when it is the first argument; none otherwise.
std::optional<std::vector<std::string>> commandLineToolArguments(const std::vector<std::string>& arguments);

// Arguments are the full list, the program path first; words are compared whole, wherever they are.
MachineProcessChoice chooseMachineProcessRole(const std::vector<std::string>& arguments);

// What each role runs. Entries are given by main (the product's) or by tests.
struct MachineProcessRoles {
    std::function<int(const std::vector<std::string>&)> commandLine;
    std::function<int(const std::vector<std::string>&)> containers;
    std::function<int(const std::vector<std::string>&)> mcpRelay;
    std::function<int(const std::vector<std::string>&)> mcpLibrary;
    std::function<int(const UUID&)> computer;
    std::function<int()> machineApp;
    // Set before the container engine starts, in that role only.
    std::function<void()> setContainerNetworkHook;
};

// Runs the chosen role and answers the status the process ends with.
int machineProcessMain(const std::vector<std::string>& arguments, const MachineProcessRoles& roles);

// The entry of a role whose subsystem this build lacks: says so on standard error and answers 69
// (the service is unavailable).
int roleNotBuilt(std::string_view role);

}  // namespace brisel
