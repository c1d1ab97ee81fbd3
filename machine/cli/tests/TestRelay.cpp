// The one-machine relay as a program of its own for the agent-client tests: control folder first, then
// the role's words. Host tools are answered by a stand-in for the main app that has one snapshot.
#include "machine/cli/HostMCPServer.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: brisel_cli_test_relay <control folder> --mcp <uuid>\n";
        return 2;
    }
    using namespace brisel;
    HostMCPRelayOptions options;
    options.folder = argv[1];
    options.brisel = [](const UUID&, const std::string& action, const std::optional<std::string>&) {
        SnapshotReport report;
        report.name = "Test VM";
        report.state = action == "start" ? "running" : "stopped";
        SnapshotReport::Snapshot first;
        first.id = *UUID::parse("00000000-0000-4000-8000-000000000001");
        first.name = "Clean";
        first.createdAt = Date{} + std::chrono::seconds(1'700'000'000);
        report.snapshots.push_back(first);
        return std::pair<std::string, SnapshotReport>{"Done: " + action + ".", report};
    };
    return runHostMCPRelay(std::vector<std::string>(argv + 2, argv + argc), options);
}
