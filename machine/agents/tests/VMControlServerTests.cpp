#include "machine/agents/VMAgentTools.h"
#include "machine/agents/tests/AgentsTestSupport.h"
#include "machine/agents/wire/JSONRPC.h"
#include "machine/agents/wire/VMControlFailure.h"

namespace brisel {
namespace {

using nlohmann::json;
using Origin = VMControlServer::Origin;
using testing::Client;

class ControlServer : public testing::ServerFixture {};

TEST_F(ControlServer, RawLinesAnswerByteExact) {
    Client c;
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"),
              R"({"error":{"code":-32000,"message":"Initialize first"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":"a","method":"nope"})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
              R"({"error":{"code":-32602,"message":"protocolVersion is required"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","method":"whatever","params":3})"), std::nullopt);
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":1,"method":"brisel/resend","params":{}})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":1,"method":"brisel/check-account","params":{}})", Origin::guest),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":1,"method":"brisel/copy","params":{}})"),
              R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
}

TEST_F(ControlServer, FortyEightClientsInitialize) {
    std::vector<Client> clients(49);
    for (size_t i = 0; i < 48; ++i) initialize(clients[i]);
    auto refused = request(clients[48], "initialize", {{"protocolVersion", "x"}}, 5);
    EXPECT_EQ(refused["error"]["message"], "Too many clients");
    EXPECT_EQ(refused["id"], 5);
    EXPECT_TRUE(request(clients[3], "initialize", {{"protocolVersion", "x"}}).contains("result"));
    server->clientDisconnected(clients[0].id);
    EXPECT_TRUE(request(clients[48], "initialize", {{"protocolVersion", "x"}}).contains("result"));
}

TEST_F(ControlServer, InitializeAndToolList) {
    Client c;
    auto answer = request(c, "initialize", {{"protocolVersion", "2025-06-18"}});
    EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "brisel");
    EXPECT_TRUE(answer["result"]["instructions"].get<std::string>().starts_with("Controls only this VM"));
    auto list = request(c, "tools/list", json::object())["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : list) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "brisel_status", "brisel_act", "brisel_tree", "brisel_observe", "brisel_screenshot",
                         "brisel_mouse_move", "brisel_mouse_button", "brisel_scroll", "brisel_key",
                         "brisel_release_input", "brisel_mask", "brisel_exec", "brisel_exec_admin",
                         "brisel_exec_result"}));
    for (const auto& tool : list) {
        SCOPED_TRACE(tool["name"].get<std::string>());
        EXPECT_EQ(tool.size(), 4u);
        EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    }
    auto exec = list[11]["inputSchema"]["properties"];
    auto admin = list[12]["inputSchema"]["properties"];
    EXPECT_EQ(exec["cwd"]["description"], "Guest working directory; defaults to the user's home.");
    EXPECT_EQ(admin["timeoutSeconds"]["description"],
              "Seconds before the command is stopped: at most 600 without adminExecStreaming in brisel_status.");
    EXPECT_EQ(exec["env"]["additionalProperties"]["maxLength"], 32768);
    EXPECT_TRUE(list[5]["inputSchema"]["properties"]["x"]["maximum"].is_number_integer());
    EXPECT_EQ(list[1]["inputSchema"]["properties"]["actions"]["items"]["properties"]["target"]["anyOf"][2]["required"],
              json::array({"text"}));
}

class TimeTravel : public VMAgentTools {
public:
    bool answerAtOnce = true;
    std::vector<std::optional<AgentCall>> identities;
    std::vector<Completion> pending;
    std::string instructions() override { return "Snapshots too."; }
    json tools() override {
        return json::array({{{"name", "brisel_snapshots"}, {"description", "d"}, {"inputSchema", json::object()},
                             {"annotations", json::object()}}});
    }
    void call(const std::string&, const json&, std::optional<AgentCall> identity, std::optional<uint32_t>,
              Completion done) override {
        identities.push_back(identity);
        if (answerAtOnce) {
            done(toolResult("now"));
        } else {
            pending.push_back(done);
        }
    }
    void resend(const std::string&, const std::string&, Completion done) override { done(toolResult("again")); }
    std::optional<std::string> notice(const std::string&) override { return std::nullopt; }
    static json toolResult(const std::string& text) { return {{"content", {{{"type", "text"}, {"text", text}}}}}; }
};

TEST_F(ControlServer, ProviderToolsReachGuestsOnlyAndAnswerOnce) {
    auto provider = std::make_shared<TimeTravel>();
    server->agentTools = provider;
    Client mac, guest;
    initialize(mac);
    initialize(guest, Origin::guest);
    EXPECT_EQ(request(mac, "tools/list", json::object())["result"]["tools"].size(), 14u);
    EXPECT_EQ(request(guest, "tools/list", json::object(), 1, Origin::guest)["result"]["tools"].size(), 15u);
    EXPECT_EQ(call(mac, "brisel_snapshots", json::object())["error"]["message"], "Unknown tool: brisel_snapshots");

    auto proved = CallerStanding::allowed(501);
    EXPECT_EQ(text(call(guest, "brisel_snapshots", json::object(), 1, Origin::guest, proved)), "now");
    EXPECT_TRUE(guest.pushed.empty());

    provider->answerAtOnce = false;
    EXPECT_TRUE(call(guest, "brisel_snapshots", json::object(), 2, Origin::guest, proved).is_null());
    provider->pending[0](TimeTravel::toolResult("later"));
    provider->pending[0](TimeTravel::toolResult("twice"));
    ASSERT_EQ(guest.pushed.size(), 1u);
    EXPECT_EQ(json::parse(guest.pushed[0])["result"]["content"][0]["text"], "later");
}

TEST_F(ControlServer, RelayTokensComeOnlyFromProvedUsers) {
    auto provider = std::make_shared<TimeTravel>();
    server->agentTools = provider;
    Client guest;
    initialize(guest, Origin::guest);
    const std::string relay = R"({"jsonrpc":"2.0","method":"brisel/relay","params":{"token":"abcdefgh-1"}})";
    // An unproved connection (no user) names nothing.
    line(guest, relay, Origin::guest, CallerStanding::allowed());
    EXPECT_EQ(server->relayToken(guest.id, 501), std::nullopt);
    line(guest, relay, Origin::guest, CallerStanding::allowed(501));
    EXPECT_EQ(server->relayToken(guest.id, 501), "abcdefgh-1");
    EXPECT_EQ(server->relayToken(guest.id, 502), std::nullopt);  // bound to its user
    for (std::string bad : {std::string("abcdefg"), std::string(65, 'a'), std::string("abcdefgh_1")}) {
        line(guest, json{{"jsonrpc", "2.0"}, {"method", "brisel/relay"}, {"params", {{"token", bad}}}}.dump(),
             Origin::guest, CallerStanding::allowed(501));
        EXPECT_EQ(server->relayToken(guest.id, 501), "abcdefgh-1");
    }
    call(guest, "brisel_snapshots", json::object(), 9, Origin::guest, CallerStanding::allowed(501));
    ASSERT_TRUE(provider->identities.back());
    EXPECT_EQ(provider->identities.back()->id, "9");

    json resend = {{"request", {{"method", "tools/call"}}}};
    EXPECT_EQ(text(request(guest, "brisel/resend", resend, 4, Origin::guest, CallerStanding::allowed(501))), "again");
    // Another user on the same connection cannot use the token; a refused caller gets its refusal.
    EXPECT_TRUE(text(request(guest, "brisel/resend", resend, 4, Origin::guest, CallerStanding::allowed(502)))
                    .starts_with("This call was interrupted"));
    EXPECT_EQ(text(request(guest, "brisel/resend", resend, 4, Origin::guest, CallerStanding::refused("No key."))),
              "No key.");
    backend.enabled = false;
    EXPECT_TRUE(isError(request(guest, "brisel/resend", resend, 4, Origin::guest, CallerStanding::allowed(501))));
}

TEST_F(ControlServer, StatusReportsTheMachine) {
    backend.undeliverable = {"Insert", "ContextMenu", "IntlRo", "IntlYen"};
    makeServer();
    Client c;
    initialize(c);
    auto s = structured(call(c, "brisel_status", json::object()));
    EXPECT_EQ(s["vm"]["name"], "Test");
    EXPECT_EQ(s["authorized"], true);
    EXPECT_EQ(s["controller"], "free");
    EXPECT_EQ(s["mask"], json({{"state", "off"}}));
    EXPECT_EQ(s["screenTree"], false);
    EXPECT_TRUE(s["screenTreeNote"].get<std::string>().ends_with(
        " See the screen with brisel_screenshot instead (brisel_observe reads its text)."));
    EXPECT_TRUE(s["keyNames"].get<std::string>().ends_with(
        " This VM never gets ContextMenu, Insert, IntlRo, IntlYen: Apple's Virtualization framework drops them."));
    EXPECT_EQ(s["supportedKeys"].size(), 108u);
    EXPECT_FALSE(s.contains("display"));
    EXPECT_FALSE(s.contains("capsLock"));
    EXPECT_EQ(s["typing"]["layout"], "not known yet (US until Brisel reads it)");
    EXPECT_EQ(s["actions"].size(), 20u);

    auto refused = structured(call(c, "brisel_status", json::object(), 2, Origin::mac, CallerStanding::refused("No.")));
    EXPECT_EQ(refused["authorized"], false);
    EXPECT_EQ(refused["reason"], "No.");
    EXPECT_EQ(text(call(c, "brisel_key", {{"keys", {"a"}}, {"action", "press"}}, 3, Origin::mac,
                        CallerStanding::refused("No."))),
              "No.");
}

TEST_F(ControlServer, DisplayChoice) {
    Client c;
    initialize(c);
    const struct { json arguments; std::string error; } cases[] = {
        {{{"display", 2}}, "This VM has no display 2 now: brisel_status lists its displays."},
        {{{"display", 0}}, "display must be an integer in 1\u202616."},
        {{{"other", 1}}, "Unexpected argument other. See this tool's input schema."},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.arguments.dump());
        auto answer = call(c, "brisel_status", c2.arguments);
        EXPECT_TRUE(isError(answer));
        EXPECT_EQ(text(answer), c2.error);
    }
    backend.displays = {0, 1};
    EXPECT_EQ(structured(call(c, "brisel_status", {{"display", 2}}))["display"], 2);
    backend.displays = {0};
    // The status does not check a remembered display; screen tools do.
    EXPECT_FALSE(isError(call(c, "brisel_status", json::object())));
    EXPECT_EQ(text(call(c, "brisel_tree", json::object())),
              "Display 2, which this connection last used, is gone: name another with display (1 is the VM's window's).");
}

TEST_F(ControlServer, AgentControlOffRefusesToolsButNotExecResult) {
    Client c;
    initialize(c);
    backend.enabled = false;
    const std::string off = "Agent control is off for this VM. Allow it in Brisel, in this VM's Settings \u203a AI Agents.";
    EXPECT_EQ(text(call(c, "brisel_exec", {{"command", "ls"}})), off);
    EXPECT_EQ(text(call(c, "brisel_key", {{"keys", {"a"}}, {"action", "press"}})), off);
    EXPECT_TRUE(text(call(c, "brisel_exec_result", {{"jobId", UUID::random().string()}})).starts_with("Unknown job"));
    EXPECT_EQ(request(c, "ping", json::object())["result"], json::object());
}

// A call body that waits until cancelled, then answers nothing.
dispatch::Task<std::optional<json>> waitForever() {
    co_await dispatch::sleep(std::chrono::hours(1));
    co_return toolTextResult("done");
}

dispatch::Task<std::optional<json>> answerSoon(std::string text) {
    co_await dispatch::sleep(std::chrono::seconds(1));
    co_return toolTextResult(text);
}

TEST_F(ControlServer, CallTasksCancelByTheirOwnIdOnly) {
    Client a, b;
    initialize(a);
    initialize(b);
    server->startCall(7, a.id, waitForever());
    dispatch::settle();
    EXPECT_TRUE(server->isRunning(a.id, "n:7"));
    line(b, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    line(a, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})");
    dispatch::settle();
    EXPECT_TRUE(server->isRunning(a.id, "n:7"));
    line(a, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    dispatch::settle();
    EXPECT_FALSE(server->isRunning(a.id, "n:7"));
    EXPECT_TRUE(a.pushed.empty());  // a cancelled call sends no late answer
}

TEST_F(ControlServer, ACallEndingRemovesOnlyItsOwnEntry) {
    Client a;
    initialize(a);
    server->startCall(3, a.id, answerSoon("first"));
    server->startCall(3, a.id, waitForever());  // the same id again: it takes the registry entry
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(a.pushed.size(), 1u);
    EXPECT_EQ(json::parse(a.pushed[0])["result"]["content"][0]["text"], "first");
    // The second call can still be cancelled by its id.
    EXPECT_TRUE(server->isRunning(a.id, "s:3") || server->isRunning(a.id, "n:3"));
}

TEST_F(ControlServer, InputBelongsToOneClientAndIsReleasedAfterAMinute) {
    Client a, b;
    initialize(a);
    initialize(b);
    server->takeInput(a.id);
    server->heldKeys.push_back(VMControlKey{"ShiftLeft", 56, 0xE1});
    server->heldKeys.push_back(VMControlKey{"KeyA", 0, 4});
    server->buttons = 1 | 4;
    EXPECT_THROW(server->takeInput(b.id), VMControlFailure);
    EXPECT_EQ(text(call(b, "brisel_release_input", json::object())), "Another client owns the VM's input.");
    clock->advance(std::chrono::seconds(59));
    EXPECT_TRUE(backend.events.empty());
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(backend.events, (std::vector<std::string>{"key KeyA up", "key ShiftLeft up", "pointer 0.50,0.50 d0 b4 c1",
                                                        "pointer 0.50,0.50 d0 b0 c4"}));
    EXPECT_FALSE(server->controller);
    EXPECT_NO_THROW(server->takeInput(b.id));
    EXPECT_EQ(text(call(a, "brisel_release_input", {{"x", 1}})),
              "Unexpected argument x. See this tool's input schema.");
}

TEST_F(ControlServer, StoppedMachineKeepsConnectionsButForgetsInitialize) {
    Client c;
    initialize(c);
    server->startCall(1, c.id, waitForever());
    server->vmStopped();
    dispatch::settle();
    EXPECT_EQ(request(c, "tools/list", json::object())["error"]["message"], "Initialize first");
    initialize(c);
    server->startCall(2, c.id, answerSoon("after"));
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(c.pushed.size(), 1u);  // its sender survived the stop
    EXPECT_EQ(VMControlServer::interruptionMessage("running"), std::nullopt);
    EXPECT_EQ(VMControlServer::interruptionMessage("reverting"),
              "The VM was reverted to a snapshot, which ended this command.");
}

TEST_F(ControlServer, CheckAccountIsThrottledAndNeverEchoesThePassword) {
    const std::string canary = "canary-Pa55word";
    int checks = 0;
    auto b = backend.make();
    b.checkAccount = [&](const std::string&, const std::string& password, std::function<void(AccountCheckResult)> done) {
        ++checks;
        done(password == "right" ? AccountCheckResult::matches() : AccountCheckResult::differs());
    };
    server = VMControlServer::make(b);
    Client c;
    std::string everything;
    for (int i = 0; i < 7; ++i) {
        auto answer = line(c, json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "brisel/check-account"},
                                   {"params", {{"userName", "me"}, {"password", canary}}}}.dump());
        ASSERT_TRUE(answer);
        everything += *answer;
    }
    EXPECT_EQ(checks, 5);
    EXPECT_EQ(everything.find(canary), std::string::npos);
    EXPECT_NE(everything.find("Too many wrong passwords"), std::string::npos);
    clock->advance(std::chrono::seconds(61));
    auto answer = request(c, "brisel/check-account", {{"userName", "me"}, {"password", "right"}});
    EXPECT_EQ(answer["result"]["result"], "matches");
    EXPECT_EQ(request(c, "brisel/check-account", {{"userName", "me"}})["error"]["message"],
              "userName and password are required");
}

TEST_F(ControlServer, AccountMethodDefaults) {
    Client c;
    EXPECT_EQ(request(c, "brisel/auto-sign-in", {{"userName", "me"}, {"on", false}})["result"],
              json({{"result", "failed"}, {"reason", "Only Windows VMs sign in by themselves this way."}}));
    EXPECT_EQ(request(c, "brisel/auto-sign-in", {{"userName", "me"}, {"on", true}})["error"]["message"],
              "userName, and password to turn it on, are required");
    EXPECT_EQ(request(c, "brisel/touch-id", {{"request", UUID::random().string()}, {"failure", "no"}})["result"]["result"],
              "gone");
    EXPECT_EQ(request(c, "brisel/touch-id", {{"request", UUID::random().string()}, {"password", "a\nb"}})["error"]["message"],
              "request, and password or failure, are required");
    EXPECT_FALSE(VMControlServer::isOneLinePassword("a\u2028b"));
    EXPECT_TRUE(VMControlServer::isOneLinePassword("p\u00e4ss"));
}

TEST(AgentNames, FromClientInfo) {
    const struct { json info; std::optional<std::string> name; } cases[] = {
        {{{"name", "Claude-Code-Cli"}}, "Claude Code"},
        {{{"title", std::string(41, 't')}, {"name", "codex-mcp"}}, "Codex"},
        {{{"title", "My Agent"}, {"name", "cursor"}}, "My Agent"},
        {{{"name", "Zed"}}, "Zed"},
        {json::array(), std::nullopt},
        {{{"name", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.dump());
        EXPECT_EQ(VMControlServer::agentName(&c.info), c.name);
    }
}

}  // namespace
}  // namespace brisel
