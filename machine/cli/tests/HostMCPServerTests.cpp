// The one-machine tool server: raw lines in, answer lines out, host tools through a stand-in for the
// main app, and the role's exit statuses on pipes.
#include "machine/agents/VMControlServer.h"
#include "machine/cli/HostMCPServer.h"
#include "machine/cli/tests/FakeMachineServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using namespace brisel;
using namespace brisel::testing;
using nlohmann::json;

namespace {

const std::string initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

struct Sent {
    std::string action;
    std::optional<std::string> argument;
};

class HostServer : public ::testing::Test {
protected:
    HostServer()
        : server(machine,
                 [this](const UUID& which, const std::string& action, const std::optional<std::string>& argument) {
                     EXPECT_EQ(which, machine);
                     sent.push_back({action, argument});
                     if (refuse) throw std::runtime_error(*refuse);
                     return std::pair<std::string, SnapshotReport>{"Done.", report};
                 },
                 folder.path()) {
        report.name = "Work";
        report.state = "stopped";
    }
    json call(const std::string& tool, const json& arguments) {
        std::string line =
            json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
                .dump();
        return json::parse(*server.handleMessage(line))["result"];
    }

    ControlFolder folder;
    UUID machine = UUID::random();
    SnapshotReport report;
    std::optional<std::string> refuse;
    std::vector<Sent> sent;
    HostMCPServer server;
};

}  // namespace

TEST_F(HostServer, RawLinesAreAnsweredByteExact) {
    const struct {
        std::string line;
        std::optional<std::string> answer;
    } table[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"error":{"code":-32000,"message":"Initialize first"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"brisel_start"}})",
         R"({"error":{"code":-32000,"message":"Initialize first"},"id":3,"jsonrpc":"2.0"})"},
        {"\xff", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\",\"method\":\"ping\"}",
         R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"nope", R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})",
         R"({"error":{"code":-32602,"message":"protocolVersion is required"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":7}})",
         R"({"error":{"code":-32602,"message":"protocolVersion is required"},"id":4,"jsonrpc":"2.0"})"},
        // Still uninitialized after the refused initialize.
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
         R"({"error":{"code":-32000,"message":"Initialize first"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":"m/1","method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":"m/1","jsonrpc":"2.0"})"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(server.handleMessage(row.line), row.answer);
    }
    EXPECT_FALSE(server.initialization());
}

TEST_F(HostServer, InitializeKeepsTheAgentsParamsForTheMachineAndAnswersTheRelaysInstructions) {
    std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"a","version":"1"}}})";
    json answer = json::parse(*server.handleMessage(line));
    EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "brisel");
    EXPECT_EQ(answer["result"]["serverInfo"]["version"], "2.0");
    std::string instructions = answer["result"]["instructions"];
    EXPECT_EQ(instructions.rfind(VMControlServer::instructionsText() + "\n\nbrisel_start, brisel_stop,", 0), 0u);
    EXPECT_NE(instructions.find("from before are gone.\n\nBrisel also has a command line"), std::string::npos);
    EXPECT_EQ(server.vm().initialization, json::parse(line)["params"]);
}

TEST_F(HostServer, ToolsListIsTheMachinesCatalogueThenTheSixHostTools) {
    server.handleMessage(initializeLine);
    json tools = json::parse(*server.handleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"))["result"]["tools"];
    const json& catalogue = VMControlServer::tools();
    ASSERT_EQ(tools.size(), catalogue.size() + 6);
    for (size_t i = 0; i < catalogue.size(); ++i) EXPECT_EQ(tools[i], catalogue[i]);
    std::vector<std::string> host;
    for (size_t i = catalogue.size(); i < tools.size(); ++i) {
        host.push_back(tools[i]["name"]);
        EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    }
    EXPECT_EQ(host, (std::vector<std::string>{"brisel_start", "brisel_stop", "brisel_snapshots", "brisel_take_snapshot",
                                              "brisel_revert_snapshot", "brisel_delete_snapshot"}));
}

TEST_F(HostServer, HostToolArgumentsAndTheActionsTheySend) {
    server.handleMessage(initializeLine);
    const struct {
        std::string tool;
        json arguments;
        std::optional<std::string> action;  // none: refused before sending
        std::optional<std::string> argument;
        std::string error;
    } table[] = {
        {"brisel_start", json::object(), "start", std::nullopt, ""},
        {"brisel_stop", json::object(), "stop", std::nullopt, ""},
        {"brisel_stop", {{"force", false}}, "stop", std::nullopt, ""},
        {"brisel_stop", {{"force", true}}, "force-stop", std::nullopt, ""},
        {"brisel_stop", {{"force", 1}}, std::nullopt, std::nullopt, "force must be a boolean."},
        {"brisel_stop", {{"force", "true"}}, std::nullopt, std::nullopt, "force must be a boolean."},
        {"brisel_snapshots", json::object(), "snapshots", std::nullopt, ""},
        {"brisel_take_snapshot", json::object(), "snapshot", std::nullopt, ""},
        {"brisel_take_snapshot", {{"name", "  Before update \n"}}, "snapshot", "Before update", ""},
        {"brisel_take_snapshot", {{"name", "   "}}, std::nullopt, std::nullopt, "name must be text of 1 to 200 characters."},
        {"brisel_take_snapshot", {{"name", std::string(201, 'n')}}, std::nullopt, std::nullopt,
         "name must be text of 1 to 200 characters."},
        {"brisel_revert_snapshot", json::object(), std::nullopt, std::nullopt, "snapshot is required: its id or name."},
        {"brisel_revert_snapshot", {{"snapshot", " Clean "}}, "revert", "Clean", ""},
        {"brisel_revert_snapshot", {{"snapshot", "Clean"}, {"force", true}, {"a", 1}}, std::nullopt, std::nullopt,
         "Unexpected argument a, force. See this tool's input schema."},
        {"brisel_delete_snapshot", {{"snapshot", "Clean"}}, "delete-snapshot", "Clean", ""},
        {"brisel_start", {{"now", true}}, std::nullopt, std::nullopt, "Unexpected argument now. See this tool's input schema."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.tool + " " + row.arguments.dump());
        sent.clear();
        json result = call(row.tool, row.arguments);
        if (row.action) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].action, *row.action);
            EXPECT_EQ(sent[0].argument, row.argument);
            EXPECT_FALSE(result.value("isError", false));
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(result["isError"], true);
            EXPECT_EQ(result["content"][0]["text"], row.error);
        }
    }
}

TEST_F(HostServer, HostToolAnswersCarryTheReport) {
    server.handleMessage(initializeLine);
    SnapshotReport::Snapshot kept;
    kept.id = *UUID::parse("0a1b2c3d-0000-4000-8000-00000000000f");
    kept.name = "Clean";
    kept.createdAt = Date{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(750);
    kept.hasSession = true;
    report.snapshots = {kept};
    kept.takenBy = "claude";
    report.snapshot = kept;

    json snapshots = call("brisel_take_snapshot", json::object());
    json expected{{"message", "Done."},
                  {"vm", {{"name", "Work"}, {"state", "stopped"}}},
                  {"snapshots", {{{"id", "0A1B2C3D-0000-4000-8000-00000000000F"}, {"name", "Clean"},
                                  {"createdAt", "2023-11-14T22:13:20Z"}, {"hasSession", true}, {"takenBy", "outside"}}}},
                  {"snapshot", {{"id", "0A1B2C3D-0000-4000-8000-00000000000F"}, {"name", "Clean"},
                                {"createdAt", "2023-11-14T22:13:20Z"}, {"hasSession", true}, {"takenBy", "claude"}}}};
    EXPECT_EQ(snapshots["structuredContent"], expected);
    EXPECT_EQ(json::parse(snapshots["content"][0]["text"].get<std::string>()), expected);
    // start and stop answer the message and the machine only.
    EXPECT_EQ(call("brisel_start", json::object())["structuredContent"],
              (json{{"message", "Done."}, {"vm", {{"name", "Work"}, {"state", "stopped"}}}}));
    refuse = "Brisel couldn't do that.";
    json refused = call("brisel_snapshots", json::object());
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(refused["content"][0]["text"], "Brisel couldn't do that.");
}

TEST_F(HostServer, CallsNeedANameAndObjectArgumentsAndAKnownTool) {
    server.handleMessage(initializeLine);
    const struct {
        std::string params;
        std::string answer;
    } table[] = {
        {R"({})", R"({"error":{"code":-32602,"message":"A tool name and object arguments are required"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"name":3})", R"({"error":{"code":-32602,"message":"A tool name and object arguments are required"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"name":"brisel_start","arguments":[]})",
         R"({"error":{"code":-32602,"message":"A tool name and object arguments are required"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"name":"brisel_nothing"})", R"({"error":{"code":-32602,"message":"Unknown tool: brisel_nothing"},"id":1,"jsonrpc":"2.0"})"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.params);
        EXPECT_EQ(server.handleMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + row.params + "}"),
                  row.answer);
    }
}

TEST_F(HostServer, MachineToolsReachTheMachineUnchangedOrTellHowToStartIt) {
    server.handleMessage(initializeLine);
    std::string line = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"brisel_status","arguments":{}}})";
    json off = json::parse(*server.handleMessage(line));
    EXPECT_EQ(off["result"]["isError"], true);
    std::string text = off["result"]["content"][0]["text"];
    const std::string tail = "brisel_start starts it: it, brisel_stop and the snapshot tools work whether this VM runs or not.";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Host tools work while it is off and never open the machine's socket.
    call("brisel_start", json::object());
    EXPECT_FALSE(server.vm().isOpen());
    FakeMachineServer machineServer(machine, folder.path(), politeMachine);
    json on = json::parse(*server.handleMessage(line));
    EXPECT_EQ(on["result"]["content"][0]["text"], "from the machine");
    auto seen = machineServer.lines();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(json::parse(seen[0])["params"], json::parse(initializeLine)["params"]);
    EXPECT_EQ(seen[2], line);
}

namespace {

struct RelayRun {
    int status;
    std::string output, errors;
};

// Runs the role on pipes: `input` is all of standard input.
RelayRun runRelay(const std::vector<std::string>& arguments, const std::string& input, bool closeOutput = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::thread feeder([&] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(in[1]);
    });
    RelayRun run;
    if (closeOutput) ::close(out[0]);
    std::thread outputReader([&] {
        char buffer[4096];
        ssize_t n;
        while (!closeOutput && (n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, size_t(n));
    });
    HostMCPRelayOptions options;
    options.brisel = [](const UUID&, const std::string&, const std::optional<std::string>&) {
        return std::pair<std::string, SnapshotReport>{};
    };
    ControlFolder folder;
    options.folder = folder.path();
    options.input = in[0];
    options.output = out[1];
    options.errors = err[1];
    run.status = runHostMCPRelay(arguments, options);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    feeder.join();
    outputReader.join();
    if (!closeOutput) ::close(out[0]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) run.errors.append(buffer, size_t(n));
    ::close(err[0]);
    return run;
}

}  // namespace

TEST(HostMCPRelay, UsageMistakesExitTwo) {
    const std::vector<std::string> table[] = {
        {"--mcp"},
        {"--mcp", "not-a-uuid"},
        {"--mcp", "0A1B2C3D-0000-4000-8000-00000000000F", "extra"},
        {"0A1B2C3D-0000-4000-8000-00000000000F", "--mcp"},
    };
    for (const auto& arguments : table) {
        RelayRun run = runRelay(arguments, "");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors, "Usage: BriselMachine --mcp <VM UUID>\n");
        EXPECT_EQ(run.output, "");
    }
}

TEST(HostMCPRelay, AnswersLineByLineAndEndOfInputExitsZero) {
    // Lower-case UUIDs are accepted; the cut last line is no request.
    RelayRun run = runRelay({"--mcp", "0a1b2c3d-0000-4000-8000-00000000000f"},
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n"
                          R"({"error":{"code":-32000,"message":"Initialize first"},"id":2,"jsonrpc":"2.0"})"
                          "\n");
    EXPECT_EQ(run.errors, "");
}

TEST(HostMCPRelay, ALineOverOneMebibyteExitsOne) {
    const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"ping","pad":")";
    std::string largest = head + std::string(1'048'576 - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(largest.size(), 1'048'576u);
    RelayRun fits = runRelay({"--mcp", UUID::random().string()}, largest + "\n");
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.output, R"({"id":9,"jsonrpc":"2.0","result":{}})" "\n");
    // With no newline in sight the read stops at the limit, too.
    for (const std::string& input : {largest + "a\n", largest + "a"}) {
        RelayRun run = runRelay({"--mcp", UUID::random().string()},
                                R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
        EXPECT_EQ(run.errors, "Brisel: MCP message exceeds the 1 MiB limit.\n");
    }
}

TEST(HostMCPRelay, AReaderThatLeftExitsOne) {
    RelayRun run = runRelay({"--mcp", UUID::random().string()}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
                            /*closeOutput=*/true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, "Brisel: MCP connection closed while sending a message.\n");
}
