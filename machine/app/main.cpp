// BriselMachine: the machine process in each of its roles, and the brisel command when started by that name.
#include "machine/app/LibraryServer.h"
#include "machine/app/MachineApp.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifdef BRISEL_HAS_CONTAINERS
#include "machine/containers/engine/DockerEngine.h"
#endif

int main(int argc, char** argv) {
    using namespace brisel;
    std::vector<std::string> arguments(argv, argv + argc);
    MachineProcessRoles roles;
    roles.commandLine = [](const std::vector<std::string>&) { return roleNotBuilt("The brisel command line"); };
#ifdef BRISEL_HAS_CONTAINERS
    roles.containers = [](const std::vector<std::string>& words) { return containers::DockerEngine::main(words); };
#else
    roles.containers = [](const std::vector<std::string>&) { return roleNotBuilt("The container engine"); };
#endif
    roles.mcpRelay = [](const std::vector<std::string>&) { return roleNotBuilt("The machine's MCP relay"); };
    roles.mcpLibrary = runLibraryServerRole;
    roles.computer = [](const UUID&) { return roleNotBuilt("The remote-computer agent"); };
    roles.machineApp = [] { return roleNotBuilt("The machine window"); };
    return machineProcessMain(arguments, roles);
}
