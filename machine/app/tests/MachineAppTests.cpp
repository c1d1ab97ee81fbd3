#include "machine/app/MachineApp.h"
#include "machine/app/ToolForwarding.h"

#include "shared/link/ToolMessages.h"
#include "shared/model/DecodingError.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace brisel {
namespace {

using Role = MachineProcessRole;
const std::string computer = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(MachineProcessRoles, TheFirstTestThatAppliesWins) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        Role role;
        std::vector<std::string> roleArguments;
    } cases[] = {
        {"brisel by name", {"/opt/bin/brisel", "list", "--containers"}, Role::commandLine, {"list", "--containers"}},
        {"--cli before --containers", {"BriselMachine", "--cli", "vm", "--containers"}, Role::commandLine, {"vm", "--containers"}},
        {"--cli not first is no tool", {"BriselMachine", "x", "--cli"}, Role::machineApp, {"x", "--cli"}},
        {"containers anywhere", {"BriselMachine", "serve", "--containers"}, Role::containers, {"serve", "--containers"}},
        {"--mcp before --mcp-library", {"BriselMachine", "--mcp-library", "--mcp"}, Role::mcpRelay, {"--mcp-library", "--mcp"}},
        {"library server", {"BriselMachine", "--mcp-library"}, Role::mcpLibrary, {"--mcp-library"}},
        {"whole words only", {"BriselMachine", "--mcp-library-x", "--mcpx", "--containers="}, Role::machineApp,
         {"--mcp-library-x", "--mcpx", "--containers="}},
        {"program path counts", {"--mcp"}, Role::mcpRelay, {}},
        {"computer with a UUID", {"BriselMachine", "--computer", computer}, Role::computer, {"--computer", computer}},
        {"computer abc", {"BriselMachine", "--computer", "abc"}, Role::machineApp, {"--computer", "abc"}},
        {"computer last", {"BriselMachine", "--computer"}, Role::machineApp, {"--computer"}},
        {"machine app", {"BriselMachine", "--machine", "/m", "--base", "/b"}, Role::machineApp,
         {"--machine", "/m", "--base", "/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineProcessChoice choice = chooseMachineProcessRole(c.arguments);
        EXPECT_EQ(choice.role, c.role);
        EXPECT_EQ(choice.arguments, c.roleArguments);
        EXPECT_EQ(choice.computer.has_value(), c.role == Role::computer);
    }
}

TEST(MachineProcessRoles, MainRunsTheRoleAndPassesItsStatusOn) {
    std::vector<std::string> ran;
    MachineProcessRoles roles;
    roles.commandLine = [&](const auto& words) { ran.push_back("cli " + words.at(0)); return 3; };
    roles.containers = [&](const auto&) { ran.push_back("containers"); return 4; };
    roles.setContainerNetworkHook = [&] { ran.push_back("hook"); };
    roles.mcpRelay = [&](const auto&) { ran.push_back("relay"); return 5; };
    roles.mcpLibrary = [&](const auto&) { ran.push_back("library"); return 6; };
    roles.computer = [&](const UUID& id) { ran.push_back("computer " + id.string()); return 0; };
    roles.machineApp = [&] { ran.push_back("app"); return 0; };
    EXPECT_EQ(machineProcessMain({"brisel", "ls"}, roles), 3);
    EXPECT_EQ(machineProcessMain({"m", "--containers"}, roles), 4);
    EXPECT_EQ(machineProcessMain({"m", "--mcp"}, roles), 5);
    EXPECT_EQ(machineProcessMain({"m", "--mcp-library"}, roles), 6);
    EXPECT_EQ(machineProcessMain({"m", "--computer", computer}, roles), 0);
    EXPECT_EQ(machineProcessMain({"m"}, roles), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"cli ls", "hook", "containers", "relay", "library",
                                             "computer " + computer, "app"}));
}

TEST(MachineProcessRoles, ARoleNotBuiltSaysSoWithStatus69) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(roleNotBuilt("The brisel command line"), 69);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("The brisel command line"), std::string::npos);
}

TEST(ToolForwarding, AnOkReplyWithSnapshotsAnswersThem) {
    const UUID machine = *UUID::parse(computer);
    MachineLink::ToolRequest sent;
    SnapshotReport snapshots;
    snapshots.name = "Win";
    snapshots.state = "running";
    auto answer = forwardToolRequestToMainApp("snapshots", machine, "{}", [&](const MachineLink::ToolRequest& request) {
        sent = request;
        MachineLink::ToolReply reply;
        reply.id = request.id;
        reply.ok = true;
        reply.isFinal = true;
        reply.snapshots = snapshots;
        return reply;
    });
    EXPECT_EQ(answer.first, snapshots);
    EXPECT_EQ(answer.second, "");
    EXPECT_EQ(sent.action, "snapshots");
    EXPECT_EQ(sent.machine, computer);
    EXPECT_EQ(sent.argument, "{}");
    EXPECT_TRUE(sent.agent);
    EXPECT_FALSE(sent.library || sent.commandLine || sent.keepsPassword);
}

TEST(ToolForwarding, NoArgumentIsSentAsNone) {
    MachineLink::ToolRequest sent;
    forwardToolRequestToMainApp("start", UUID::random(), std::nullopt, [&](const MachineLink::ToolRequest& request) {
        sent = request;
        MachineLink::ToolReply reply;
        reply.ok = true;
        reply.isFinal = true;
        reply.snapshots = SnapshotReport{};
        return reply;
    });
    EXPECT_EQ(sent.argument, std::nullopt);
}

TEST(ToolForwarding, OtherRepliesFailWithTheirMessage) {
    const struct {
        const char* name;
        bool ok;
        bool snapshots;
        std::optional<std::string> message;
        std::string expected;
    } cases[] = {
        {"ok without snapshots", true, false, "Done.", "Done."},
        {"refused", false, true, "No such snapshot.", "No such snapshot."},
        {"refused, no message", false, false, std::nullopt, "Brisel couldn't do that."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            forwardToolRequestToMainApp("take", UUID::random(), "", [&](const MachineLink::ToolRequest& request) {
                MachineLink::ToolReply reply;
                reply.id = request.id;
                reply.ok = c.ok;
                reply.message = c.message;
                if (c.snapshots) reply.snapshots = SnapshotReport{};
                return reply;
            });
            ADD_FAILURE() << "no failure";
        } catch (const BriselError& error) {
            EXPECT_EQ(error.kind(), BriselError::Kind::message);
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
}

TEST(ToolForwarding, ASendFailurePassesOnUnchanged) {
    EXPECT_THROW(forwardToolRequestToMainApp("take", UUID::random(), "",
                                             [](const MachineLink::ToolRequest&) -> MachineLink::ToolReply {
                                                 throw std::out_of_range("gone");
                                             }),
                 std::out_of_range);
}

// The program itself: "--mcp" reaches the one-machine relay wherever it stands.
TEST(MachineProgram, McpRunsTheRelay) {
    auto run = [](const std::string& command, int& status) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return output;
        std::array<char, 4096> buffer;
        while (fgets(buffer.data(), int(buffer.size()), pipe)) output += buffer.data();
        status = WEXITSTATUS(pclose(pipe));
        return output;
    };
    const std::string program = BRISEL_MACHINE_PROGRAM;
    int status = -1;
    EXPECT_EQ(run(program + " --mcp 2>&1 </dev/null", status), "Usage: BriselMachine --mcp <VM UUID>\n");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(run(program + " 0A1B2C3D-0000-4000-8000-00000000000F --mcp 2>&1 </dev/null", status),
              "Usage: BriselMachine --mcp <VM UUID>\n");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(run("printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' | " + program +
                      " --mcp 0a1b2c3d-0000-4000-8000-00000000000f",
                  status),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace brisel
