#include "machine/app/MachineApp.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace brisel {

namespace {

bool contains(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

}  // namespace

std::optional<std::vector<std::string>> commandLineToolArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    if (std::filesystem::path(arguments[0]).filename() == "brisel")
        return std::vector<std::string>(arguments.begin() + 1, arguments.end());
    if (arguments.size() >= 2 && arguments[1] == "--cli")
        return std::vector<std::string>(arguments.begin() + 2, arguments.end());
    return std::nullopt;
}

MachineProcessChoice chooseMachineProcessRole(const std::vector<std::string>& arguments) {
    MachineProcessChoice choice;
    if (auto tool = commandLineToolArguments(arguments)) {
        choice.role = MachineProcessRole::commandLine;
        choice.arguments = std::move(*tool);
        return choice;
    }
    if (!arguments.empty()) choice.arguments.assign(arguments.begin() + 1, arguments.end());
    if (contains(arguments, "--containers")) {
        choice.role = MachineProcessRole::containers;
    } else if (contains(arguments, "--mcp")) {
        choice.role = MachineProcessRole::mcpRelay;
    } else if (contains(arguments, "--mcp-library")) {
        choice.role = MachineProcessRole::mcpLibrary;
    } else if (auto flag = std::find(arguments.begin(), arguments.end(), "--computer");
               flag != arguments.end() && flag + 1 != arguments.end() && UUID::parse(*(flag + 1))) {
        choice.role = MachineProcessRole::computer;
        choice.computer = UUID::parse(*(flag + 1));
    }
    return choice;
}

int machineProcessMain(const std::vector<std::string>& arguments, const MachineProcessRoles& roles) {
    MachineProcessChoice choice = chooseMachineProcessRole(arguments);
    switch (choice.role) {
    case MachineProcessRole::commandLine: return roles.commandLine(choice.arguments);
    case MachineProcessRole::containers:
        if (roles.setContainerNetworkHook) roles.setContainerNetworkHook();
        return roles.containers(choice.arguments);
    case MachineProcessRole::mcpRelay: return roles.mcpRelay(choice.arguments);
    case MachineProcessRole::mcpLibrary: return roles.mcpLibrary(choice.arguments);
    case MachineProcessRole::computer: return roles.computer(*choice.computer);
    case MachineProcessRole::machineApp: return roles.machineApp();
    }
    return 0;
}

int roleNotBuilt(std::string_view role) {
    std::fprintf(stderr, "BriselMachine: %.*s is not part of this build yet.\n", int(role.size()), role.data());
    return 69;
}

}  // namespace brisel
