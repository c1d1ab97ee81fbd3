// The relay's client of a machine's control socket, against a socket the test serves itself.
#include "machine/cli/VMServerConnection.h"
#include "machine/cli/tests/FakeMachineServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace brisel;
using namespace brisel::testing;
using nlohmann::json;

namespace {

const std::string whenOff = "brisel_start starts it.";

std::string callLine(const json& id) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "brisel_status"}}}}
        .dump();
}

// The error tool result's text of an answer line, or "" when the answer is no error result.
std::string errorText(const std::string& answer) {
    json parsed = json::parse(answer);
    if (!parsed["result"].value("isError", false)) return "";
    return parsed["result"]["content"][0]["text"];
}

}  // namespace

TEST(VMServerConnection, FirstCallGreetsWithTheAgentsParamsThenPassesTheLineUnchanged) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), politeMachine);
    VMServerConnection connection(machine, whenOff, folder.path());
    connection.initialization = json{{"protocolVersion", "2025-03-26"}, {"clientInfo", {{"name", "agent"}}}};
    // Spacing and key order of the agent's line must reach the machine as they were.
    std::string line = R"({ "method":"tools/call","id":"a/1","jsonrpc":"2.0","params":{"name":"brisel_status"}})";
    std::string answer = connection.relay(line, "a/1");
    EXPECT_EQ(json::parse(answer)["result"]["content"][0]["text"], "from the machine");
    auto lines = server.lines();
    ASSERT_EQ(lines.size(), 3u);
    json greeting = json::parse(lines[0]);
    EXPECT_EQ(greeting["method"], "initialize");
    EXPECT_EQ(greeting["params"], *connection.initialization);
    std::string handshake = greeting["id"];
    ASSERT_EQ(handshake.rfind("brisel-relay-", 0), 0u);
    EXPECT_TRUE(UUID::parse(handshake.substr(13)));
    EXPECT_EQ(handshake.substr(13), UUID::parse(handshake.substr(13))->string());  // upper case
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(lines[2], line);
    // A second call reuses the connection: no new handshake.
    connection.relay(callLine(2), 2);
    EXPECT_EQ(server.lines().size(), 4u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(VMServerConnection, WithoutTheAgentsInitializeAnEmptyObjectIsSent) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), politeMachine);
    VMServerConnection connection(machine, whenOff, folder.path());
    connection.relay(callLine(1), 1);
    EXPECT_EQ(json::parse(server.lines().at(0))["params"], json::object());
}

TEST(VMServerConnection, MachineOffAnswersTheSocketFailureAndWhenOffThenConnectsOnceItRuns) {
    ControlFolder folder;
    UUID machine = UUID::random();
    VMServerConnection connection(machine, whenOff, folder.path());
    std::string answer = connection.relay(callLine(5), 5);
    EXPECT_EQ(json::parse(answer)["id"], 5);
    EXPECT_EQ(errorText(answer),
              "The selected VM has no private control socket. Start it in Brisel and try again. " + whenOff);
    FakeMachineServer server(machine, folder.path(), politeMachine);
    EXPECT_EQ(errorText(connection.relay(callLine(6), 6)), "");
}

TEST(VMServerConnection, SkipsNotificationsOtherIdsAndNumbersThatLookLikeTheTextId) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), [](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize") return politeMachine(line);
        FakeMachineServer::Reply reply;
        if (!message.contains("id")) return reply;
        reply.lines = {"not json", "[1]", R"({"jsonrpc":"2.0","method":"notifications/progress"})",
                       R"({"jsonrpc":"2.0","id":7,"result":{"wrong":"number"}})",
                       R"({"jsonrpc":"2.0","id":"other","result":{}})",
                       R"({"jsonrpc":"2.0","id":"7","result":{"right":true}})"};
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    EXPECT_EQ(connection.relay(callLine("7"), "7"), R"({"jsonrpc":"2.0","id":"7","result":{"right":true}})");
}

TEST(VMServerConnection, InvalidUTF8InTheAnswerIsReplaced) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), [](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize" || !message.contains("id")) return politeMachine(line);
        FakeMachineServer::Reply reply;
        reply.lines = {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"a\xff" "b\xe2\x82" "c\"}}"};
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    EXPECT_EQ(connection.relay(callLine(1), 1),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"t\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\"}}");
}

TEST(VMServerConnection, MachineStoppingMidCallAnswersTheEndedTextAndTheNextCallGreetsAgain) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), [](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize" || !message.contains("id")) return politeMachine(line);
        FakeMachineServer::Reply reply;
        reply.close = message["id"] == 1;
        if (!reply.close) return politeMachine(line);
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    EXPECT_EQ(errorText(connection.relay(callLine(1), 1)),
              "The VM ended the connection before it answered, as it does when it stops. Try again.");
    EXPECT_FALSE(connection.isOpen());
    EXPECT_EQ(errorText(connection.relay(callLine(2), 2)), "");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(json::parse(server.lines().at(3))["method"], "initialize");
}

TEST(VMServerConnection, ALateAnswerIsSkippedByTheNextCallAndTheSocketStays) {
    ControlFolder folder;
    UUID machine = UUID::random();
    std::string late;
    FakeMachineServer server(machine, folder.path(), [&late](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize" || !message.contains("id")) return politeMachine(line);
        FakeMachineServer::Reply reply;
        if (message["id"] == 1) {
            late = politeMachine(line).lines[0];  // held back until the next call
            return reply;
        }
        reply.lines = {late, R"({"jsonrpc":"2.0","id":2,"result":{"second":true}})"};
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    connection.answerWait = std::chrono::milliseconds(200);
    EXPECT_EQ(errorText(connection.relay(callLine(1), 1)), "The VM didn't answer within a minute.");
    EXPECT_TRUE(connection.isOpen());
    EXPECT_EQ(connection.relay(callLine(2), 2), R"({"jsonrpc":"2.0","id":2,"result":{"second":true}})");
    EXPECT_EQ(server.connections(), 1);
}

TEST(VMServerConnection, RefusalsAndBadHandshakesBecomeErrorResults) {
    const struct {
        const char* name;
        std::string greetingAnswer;  // "%ID%" is the handshake's id
        std::string expected;
    } table[] = {
        {"refused with a message", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Too many clients."}})",
         "Too many clients."},
        {"refused without one", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000}})",
         "The VM's server refused the connection."},
        {"handshake error", R"({"jsonrpc":"2.0","id":"%ID%","error":{"code":-32602,"message":"protocolVersion is required"}})",
         "The VM's server didn't take this connection: protocolVersion is required."},
        {"handshake error without message", R"({"jsonrpc":"2.0","id":"%ID%","error":{"code":1}})",
         "The VM's server didn't take this connection."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ControlFolder folder;
        UUID machine = UUID::random();
        FakeMachineServer server(machine, folder.path(), [&row](const std::string& line) {
            json message = json::parse(line);
            FakeMachineServer::Reply reply;
            if (message["method"] != "initialize") return politeMachine(line);
            std::string text = row.greetingAnswer;
            auto at = text.find("%ID%");
            if (at != std::string::npos) text.replace(at, 4, message["id"].get<std::string>());
            reply.lines = {text};
            return reply;
        });
        VMServerConnection connection(machine, whenOff, folder.path());
        EXPECT_EQ(errorText(connection.relay(callLine(1), 1)), row.expected);
        EXPECT_FALSE(connection.isOpen());
    }
}

TEST(VMServerConnection, AnAnswerOverOneMebibyteFailsAndDropsTheConnection) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), [](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize" || !message.contains("id")) return politeMachine(line);
        FakeMachineServer::Reply reply;
        reply.lines = {std::string(1'048'577, 'x')};
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    EXPECT_EQ(errorText(connection.relay(callLine(1), 1)), "MCP message exceeds the 1 MiB limit.");
    EXPECT_FALSE(connection.isOpen());
}

TEST(VMServerConnection, WhatTheServerWritesBetweenCallsIsSkippedWithoutEndingTheConnection) {
    ControlFolder folder;
    UUID machine = UUID::random();
    FakeMachineServer server(machine, folder.path(), [](const std::string& line) {
        json message = json::parse(line);
        if (message["method"] == "initialize" || !message.contains("id")) return politeMachine(line);
        FakeMachineServer::Reply reply = politeMachine(line);
        // Four MiB of notifications after the answer, more than one line may hold.
        if (message["id"] == 1)
            for (int i = 0; i < 4096; ++i)
                reply.lines.push_back(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":")" +
                                      std::string(960, 'p') + "\"}}");
        return reply;
    });
    VMServerConnection connection(machine, whenOff, folder.path());
    EXPECT_EQ(errorText(connection.relay(callLine(1), 1)), "");
    for (int i = 2; i < 6; ++i) EXPECT_EQ(errorText(connection.relay(callLine(i), i)), "") << i;
    EXPECT_EQ(server.connections(), 1);
}
