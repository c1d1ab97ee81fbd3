#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/Base64.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "machine/devices/DeviceLog.h"
#include "machine/devices/HostPasteboard.h"
#include "machine/windows/WindowsClipboard.h"
#include "machine/windows/WindowsToolsLine.h"
#include "machine/windows/tests/FakeGuestPort.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using FakeTools = FakeGuestPort;

class WindowsToolsChannel : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    fs::path folder = fs::temp_directory_path() / ("windows-clipboard-" + std::to_string(::getpid()));
    FakeTools tools;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<WindowsClipboard> clipboard;
    std::vector<std::string> logged;
    std::function<void(const std::string&)> previousSink;

    void SetUp() override {
        fs::create_directories(folder);
        previousSink = setDeviceLogSink([this](const std::string& line) { logged.push_back(line); });
        clipboard = WindowsClipboard::make(tools.channel, pasteboard, folder.string());
    }
    void TearDown() override {
        clipboard->stop();
        dispatch::settle();
        setDeviceLogSink(previousSink);
        fs::remove_all(folder);
    }
    void connect(const std::string& features = "drop dragout cursor") {
        tools.say("hello 0.77");
        tools.say("features " + features);
        ASSERT_TRUE(clipboard->connected());
        tools.heard(true);
    }
};

TEST_F(WindowsToolsChannel, HelloConnectsAndResetsFeaturesAndDropConnectionEndsIt) {
    std::vector<std::optional<std::string>> hellos;
    int changes = 0;
    clipboard->onHello = [&](const std::optional<std::string>& version) { hellos.push_back(version); };
    clipboard->onConnectionChange = [&] { ++changes; };

    clipboard->setWindowKey(true);
    EXPECT_TRUE(tools.heard().empty()) << "nobody to tell before a hello";
    tools.say("hello 0.77");
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"focus on", "pointer off"}));
    tools.say("features drop cursor");
    EXPECT_EQ(clipboard->features(), (std::set<std::string>{"drop", "cursor"}));
    EXPECT_EQ(clipboard->featuresSaid(), 1);
    tools.say("hello");
    EXPECT_TRUE(clipboard->features().empty());
    // The last features line stays what the tools said until they say another.
    EXPECT_EQ(clipboard->saidFeatures(), (std::set<std::string>{"drop", "cursor"}));
    EXPECT_EQ(hellos, (std::vector<std::optional<std::string>>{"0.77", std::nullopt}));
    EXPECT_EQ(changes, 3);

    tools.channel->setPortOpen(false, false);
    dispatch::settle();
    EXPECT_FALSE(clipboard->connected());
    EXPECT_EQ(changes, 4);
}

// Every line form of the tools reaches its handler with what it says.
TEST_F(WindowsToolsChannel, EveryLineFormReachesItsHandler) {
    std::vector<std::string> seen;
    auto note = [&](std::string text) { seen.push_back(std::move(text)); };
    clipboard->onAgentConfiguration = [&](const std::optional<CodingAgentConfiguration>& c) {
        note("config " + c->command + " " + std::to_string(c->args.size()));
    };
    clipboard->onAgentStatus = [&](const std::optional<CodingAgentStatus>& s) {
        note("status " + std::to_string(s->added.size()) + " " + std::to_string(s->outdated.size()));
    };
    clipboard->onAgentRegistration = [&](const WindowsTools::AgentRegistration& r) {
        note("register " + std::string(r.ok ? "ok " : "no ") + r.message);
    };
    clipboard->onGameMouse = [&](bool held) { note(held ? "mouse held" : "mouse free"); };
    clipboard->onDisplayRepair = [&](bool ok, const std::string& detail) { note("repair " + std::to_string(ok) + " " + detail); };
    clipboard->onSystem = [&](const std::string& name, const std::string& build) { note("system " + name + " / " + build); };
    clipboard->onHostName = [&](const std::string& name) { note("host " + name); };
    clipboard->onSharedFolders = [&](const std::optional<SharedFoldersDrive>& drive) {
        note(drive ? "drive " + std::string(rawValue(drive->state)) + " " + drive->winFsp.value_or("-") + " " +
                         drive->detail.value_or("-")
                   : "drive none");
    };
    clipboard->onGPUTimeout = [&](const korvane::WindowsGPUTimeout& t) {
        note(t.isNever() ? "gpu never" : "gpu " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*t.duration()).count()));
    };
    clipboard->onDisplayPlaces = [&](const std::map<int64_t, korvane::DisplayPlace>& places) {
        note("places " + std::to_string(places.size()));
    };
    clipboard->onMCPRequest = [&](const std::string& client, const std::string& text) -> std::optional<std::string> {
        note("mcp " + client + " " + text);
        return std::nullopt;
    };
    clipboard->onMCPDisconnect = [&](const std::string& client) { note("mcp gone " + client); };
    auto reader = [&](std::string name) {
        return [&, name](const std::string& line) {
            note(name + " " + line.substr(line.find(' ') + 1));
            return true;
        };
    };
    clipboard->onExecutionOutput = reader("out");
    clipboard->onExecutionResult = reader("result");
    clipboard->onTreePart = reader("tree");
    clipboard->onAppsOnMacPorts = reader("ports");
    clipboard->onAccountCheck = reader("account");
    clipboard->onAutoSignIn = reader("auto");
    connect();

    const std::string id = "0F3C2A4E-8B1D-4C7A-9E5F-112233445566";
    struct Case {
        std::string line;
        std::string expected;
    } cases[] = {
        {"agent-config " + base64Encode(R"({"command":"claude","args":["--x"]})"), "config claude 1"},
        {"agent-status " + base64Encode(R"({"agents":["claude","nobody"],"outdated":["nobody","claude"]})"), "status 1 1"},
        {"agent-register-result " + id + " " + base64Encode(R"({"ok":false,"message":"denied"})"), "register no denied"},
        {"cursor held", "mouse held"},
        {"repair-display-result failed " + base64Encode("no driver\nat all"), "repair 0 no driver at all"},
        {"system 26100.2033 Windows 11 Pro", "system Windows 11 Pro / 26100.2033"},
        {"hostname DESKTOP-42", "host DESKTOP-42"},
        {"shared-folders failed 2.0.23075 download 1766000000 " + base64Encode("the download failed"),
         "drive failed 2.0.23075 the download failed"},
        {"shared-folders none", "drive none"},
        {"gpu-timeout none", "gpu never"},
        {"gpu-timeout 8", "gpu 8"},
        {"displays-layout 1 2 0 0 0 1920 1080 1 1920 0 1280 1024", "places 2"},
        {"mcp-request agent-1 " + base64Encode("{\"jsonrpc\":\"2.0\"}"), "mcp agent-1 {\"jsonrpc\":\"2.0\"}"},
        {"mcp-disconnect agent-1", "mcp gone agent-1"},
        {"exec-output " + id + " stdout aGk=", "out " + id + " stdout aGk="},
        {"exec-result " + id + " e30=", "result " + id + " e30="},
        {"tree-result t1 busy", "tree t1 busy"},
        {"apps-on-mac-ports ready", "ports ready"},
        {"account-check-result " + id + " e30=", "account " + id + " e30="},
        {"auto-sign-in-result " + id + " e30=", "auto " + id + " e30="},
    };
    for (const auto& c : cases) {
        seen.clear();
        tools.say(c.line);
        EXPECT_EQ(seen, std::vector<std::string>{c.expected}) << c.line;
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(WindowsToolsChannel, LinesThatBreakTheirRulesReachNoHandler) {
    int calls = 0;
    clipboard->onHostName = [&](const std::string&) { ++calls; };
    clipboard->onSystem = [&](const std::string&, const std::string&) { ++calls; };
    clipboard->onSharedFolders = [&](const std::optional<SharedFoldersDrive>&) { ++calls; };
    clipboard->onAgentStatus = [&](const std::optional<CodingAgentStatus>&) { ++calls; };
    clipboard->onAgentConfiguration = [&](const std::optional<CodingAgentConfiguration>&) { ++calls; };
    clipboard->onMCPRequest = [&](const std::string&, const std::string&) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    };
    connect();
    for (const std::string& line : std::vector<std::string>{"hostname two words", "hostname ", "system Windows 11", "system 26100 ",
                                   "shared-folders melted - - - -", "shared-folders ready - nope - -",
                                   "shared-folders ready - - soon -", "agent-status " + base64Encode("[1]"),
                                   "agent-status " + base64Encode(R"({"agents":"claude"})"), "mcp-request ../x e30=",
                                   "mcp-request agent-1 ***", "files ../../etc 1 1",
                                   "agent-config " + base64Encode(R"({"command":"claude"})"),
                                   "agent-config " + base64Encode(R"({"command":"","args":[]})")})
        tools.say(line);
    EXPECT_EQ(calls, 0);
}

TEST_F(WindowsToolsChannel, LinesNotUnderstoodAreLoggedOncePerKind) {
    connect();
    tools.say("frobnicate 1");
    tools.say("frobnicate 2");
    // No reader set yet for the later parts' lines: logged as not understood.
    tools.say("exec-output x");
    EXPECT_EQ(logged, (std::vector<std::string>{"Brisel Tools: a line that isn't understood (frobnicate)",
                                                "Brisel Tools: a line that isn't understood (exec-output)"}));
    for (int i = 0; i < 200; ++i) tools.say("made-up-" + std::to_string(i));
    EXPECT_EQ(logged.size(), 64u) << "at most 64 kinds are logged";
}

TEST_F(WindowsToolsChannel, PollsRegularlyFasterWhileKeyAndNotWhilePaused) {
    connect();
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 5);  // every 2 s in the background
    clipboard->setWindowKey(true);
    tools.heard(true);
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 20);
    clipboard->setMachinePaused(true);
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 0);
    clipboard->setMachinePaused(false);
    clipboard->setPollingPaused(true);
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 0);
}

TEST_F(WindowsToolsChannel, PollAgentPollsOftenForFiveSeconds) {
    connect();
    clipboard->pollAgent(true);
    EXPECT_EQ(tools.polls(), 1);
    EXPECT_EQ(clipboard->lastPollAtOnce(), clock->uptime());
    EXPECT_EQ(clipboard->agentBusyUntil(), clock->uptime() + 5s);
    clock->advance(5s);
    int busy = tools.polls();
    EXPECT_GE(busy, 49);
    EXPECT_LE(busy, 52);
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 5);  // back to the background rate

    // Not connected: the busy window is kept but nothing is sent.
    tools.channel->setPortOpen(false, false);
    dispatch::settle();
    clipboard->pollAgent(true);
    clock->advance(1s);
    EXPECT_EQ(tools.polls(), 0);
}

TEST_F(WindowsToolsChannel, CheckDragAnswersTheOfferNoneOrTimesOut) {
    std::vector<std::optional<DragOutOffer>> answers;
    auto completion = [&](const std::optional<DragOutOffer>& offer) { answers.push_back(offer); };

    clipboard->checkDrag(completion);  // not connected
    connect("drop");
    clipboard->checkDrag(completion);  // no "dragout"
    EXPECT_EQ(answers, (std::vector<std::optional<DragOutOffer>>{std::nullopt, std::nullopt}));
    EXPECT_TRUE(tools.heard().empty());

    answers.clear();
    tools.say("features dragout");
    clipboard->checkDrag(completion);
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"drag-check"});
    tools.say("drag-files 7 12 f" + base64Encode("a.txt"));
    DragOutOffer offer{"7", 12, {{"a.txt", false}}};
    clipboard->checkDrag(completion);
    tools.say("drag-none");
    clipboard->checkDrag(completion);
    clipboard->checkDrag(completion);  // the earlier check ends with none
    clock->advance(3s);
    EXPECT_EQ(answers, (std::vector<std::optional<DragOutOffer>>{offer, std::nullopt, std::nullopt, std::nullopt}));
    // A late answer belongs to no check.
    tools.say("drag-none");
    EXPECT_EQ(answers.size(), 4u);
}

TEST_F(WindowsToolsChannel, MCPResponsesGoOnlyToKnownClientsWithinTheLimit) {
    clipboard->onMCPRequest = [](const std::string&, const std::string& text) -> std::optional<std::string> {
        return text == "ping" ? std::optional<std::string>("pong") : std::nullopt;
    };
    connect();
    tools.say("mcp-request c1 " + base64Encode("ping"));
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"mcp-response c1 " + base64Encode("pong")});

    clipboard->sendMCPResponse("later", "c1");
    clipboard->sendMCPResponse("to nobody", "c2");
    clipboard->sendMCPResponse(std::string(WindowsClipboard::largestMCPReply + 1, 'x'), "c1");
    clipboard->sendMCPResponse(std::string(WindowsClipboard::largestMCPReply, 'x'), "c1");
    auto lines = tools.heard();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "mcp-response c1 " + base64Encode("later"));
    EXPECT_EQ(lines[1].size(), std::string("mcp-response c1 ").size() + base64Encode(std::string(WindowsClipboard::largestMCPReply, 'x')).size());

    tools.say("mcp-disconnect c1");
    clipboard->sendMCPResponse("gone", "c1");
    EXPECT_TRUE(tools.heard().empty());

    // Clients that never say goodbye: the oldest are forgotten past 256.
    for (size_t i = 0; i <= WindowsClipboard::largestClientCount; ++i) tools.say("mcp-request k" + std::to_string(i) + " " + base64Encode("x"));
    clipboard->sendMCPResponse("late", "k0");
    EXPECT_TRUE(tools.heard().empty());
    clipboard->sendMCPResponse("late", "k256");
    EXPECT_EQ(tools.heard().size(), 1u);
}

TEST_F(WindowsToolsChannel, GameHoldsMouseAsksAtMostOncePerTwoSeconds) {
    std::vector<std::optional<bool>> answers;
    auto completion = [&](std::optional<bool> held) { answers.push_back(held); };
    connect("drop");  // no "cursor"
    clipboard->gameHoldsMouseNow(completion);
    EXPECT_EQ(answers, std::vector<std::optional<bool>>{std::nullopt});
    answers.clear();

    tools.say("features cursor");
    clipboard->gameHoldsMouseNow(completion);
    clipboard->gameHoldsMouseNow(completion);  // joins the question asked
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"cursor"});
    tools.say("cursor held");
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{true, true}));
    clock->advance(1s);
    clipboard->gameHoldsMouseNow(completion);  // the fresh answer serves
    EXPECT_TRUE(tools.heard().empty());
    clock->advance(1s);
    clipboard->gameHoldsMouseNow(completion);
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"cursor"});
    clock->advance(1s);  // no answer
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{true, true, true, std::nullopt}));

    clipboard->setMachinePaused(true);
    clock->advance(5s);
    clipboard->gameHoldsMouseNow(completion);
    EXPECT_EQ(answers.back(), std::nullopt);
}

TEST_F(WindowsToolsChannel, CursorIsAskedWhileThePointerIsOverAKeyScreenOftenAfterAClick) {
    std::vector<bool> changes;
    clipboard->onGameMouse = [&](bool held) { changes.push_back(held); };
    connect("cursor");
    clipboard->setWindowKey(true);
    clipboard->setPointerOverScreen(true);
    dispatch::settle();
    auto cursors = [&] {
        int count = 0;
        for (const auto& line : tools.heard()) count += line == "cursor";
        return count;
    };
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"focus on", "pointer on", "cursor"}));
    tools.say("cursor free");
    clock->advance(4s);
    EXPECT_EQ(cursors(), 2);
    clipboard->gameMouseClick();
    clock->advance(2s);
    // Every 0.2 s, but never while a question is unanswered: the tools answer none here.
    EXPECT_GE(cursors(), 1);
    tools.say("cursor held");
    tools.say("cursor held");
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    clipboard->setPointerOverScreen(false);
    tools.heard();
    clock->advance(10s);
    EXPECT_EQ(cursors(), 0);
}

TEST_F(WindowsToolsChannel, ClipboardTextTravelsBothWaysOnlyWhileOn) {
    connect();
    pasteboard->setText("from the host");
    clipboard->setWindowKey(true);
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"focus on"});  // sharing is off

    clipboard->setClipboardOn(true);
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"clipboard " + base64Encode("from the host")});
    clipboard->offerIfChanged();
    EXPECT_TRUE(tools.heard().empty());

    tools.say("clipboard " + base64Encode("from Windows"));
    EXPECT_EQ(pasteboard->text(), "from Windows");
    clipboard->offerIfChanged();  // not echoed back
    EXPECT_TRUE(tools.heard().empty());

    // A password manager's copy goes only while the window is key and is taken back after.
    pasteboard::Item secret;
    secret[std::string(PasteboardType::text)] = {'p', 'w'};
    secret[concealedPasteboardType()] = {};
    pasteboard->setItems({secret});
    clipboard->offerIfChanged();
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"clipboard " + base64Encode("pw")});
    clipboard->setWindowKey(false);
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"focus off", "clipboard "}));
    pasteboard->setItems({secret});
    clipboard->offerIfChanged();
    EXPECT_TRUE(tools.heard().empty()) << "not while the window isn't key";
    clipboard->setWindowKey(true);
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"focus on", "clipboard " + base64Encode("pw")}));

    clipboard->setClipboardOn(false);
    tools.say("clipboard " + base64Encode("ignored"));
    EXPECT_EQ(pasteboard->text(), "pw");
}

TEST_F(WindowsToolsChannel, FilesOnWindowsClipboardAreFetchedAndKeptWithASavedSession) {
    std::vector<std::optional<WindowsClipboard::Transfer>> transfers;
    clipboard->onTransfer = [&](const std::optional<WindowsClipboard::Transfer>& t) { transfers.push_back(t); };
    connect();
    clipboard->setClipboardOn(true);
    clipboard->setWindowKey(true);
    tools.heard();
    tools.say("files offer7 1 5");
    auto saved = clipboard->pendingOfferText();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->substr(0, saved->find('\n')), "files offer7 1 5");
    EXPECT_TRUE(tools.heard().empty()) << "fetched only when the host may want the files";
    clipboard->setWindowKey(false);
    dispatch::settle();
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"focus off", "get-begin offer7"}));
    tools.say("get-file " + base64Encode("a.txt") + " 5");
    EXPECT_EQ(tools.heard(), std::vector<std::string>{"get-next"});
    tools.say("get-data " + base64Encode("hello"));
    tools.say("get-end offer7");
    dispatch::settle();
    fs::path fetched = folder / "Clipboard" / "offer7" / "a.txt";
    EXPECT_EQ(pasteboard->filePaths(), std::vector<std::string>{fetched.string()});
    std::ifstream file(fetched);
    std::string contents((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(contents, "hello");
    EXPECT_FALSE(clipboard->pendingOfferText());
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.front(), (WindowsClipboard::Transfer{"Copying from Windows", 0}));
    EXPECT_EQ(transfers.back(), std::nullopt);

    // A saved offer comes back while the host's clipboard is what it was, not after it changed.
    pasteboard->setText("x");
    auto again = WindowsClipboard::make(std::make_shared<korvane::AgentChannel>(), pasteboard, folder.string());
    again->setClipboardOn(true);
    again->restoreOffer("files offer8 2 10\nhost-clipboard 0");
    EXPECT_FALSE(again->pendingOfferText());
    char current[32];
    std::snprintf(current, sizeof current, "%016llx", static_cast<unsigned long long>(pasteboard->stateStamp()));
    again->restoreOffer("files offer8 2 10\nhost-clipboard " + std::string(current));
    EXPECT_EQ(again->pendingOfferText(), "files offer8 2 10\nhost-clipboard " + std::string(current));
    again->restoreOffer(std::nullopt);
    EXPECT_FALSE(again->pendingOfferText());
    again->stop();
}

TEST_F(WindowsToolsChannel, TooBigACopyIsRefusedWithItsLogLine) {
    connect();
    fs::path big = folder / "big.bin";
    { std::ofstream(big).put('x'); }
    fs::resize_file(big, uint64_t(WindowsClipboard::largestCopy) + 1);  // sparse
    std::optional<WindowsClipboard::Failure> failure;
    bool completed = false;
    clipboard->sendFiles({big.string()}, WindowsClipboard::Purpose::drop, "Copying to Windows",
                         [&](std::optional<WindowsClipboard::Failure> f) {
                             completed = true;
                             failure = f;
                         });
    EXPECT_TRUE(completed);
    ASSERT_TRUE(failure);
    EXPECT_EQ(logged, std::vector<std::string>{
                          "Files are too big to copy to Windows (2147483649 bytes); a shared folder suits them better"});
    EXPECT_TRUE(tools.heard().empty());
}

TEST_F(WindowsToolsChannel, ADropIsShownAndAnsweredAndANewerDropCancelsTheOlder) {
    std::vector<std::optional<WindowsClipboard::Transfer>> transfers;
    clipboard->onTransfer = [&](const std::optional<WindowsClipboard::Transfer>& t) { transfers.push_back(t); };
    connect();
    fs::path file = folder / "note.txt";
    { std::ofstream(file) << "0123456789"; }
    std::vector<std::optional<WindowsClipboard::Failure>> outcomes;
    auto completion = [&](std::optional<WindowsClipboard::Failure> f) { outcomes.push_back(f); };
    clipboard->sendFiles({file.string()}, WindowsClipboard::Purpose::drop, "Copying to Windows", completion);
    dispatch::settle();
    auto lines = tools.heard();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 10), "put-begin ");
    clipboard->sendFiles({file.string()}, WindowsClipboard::Purpose::drop, "Copying to Windows", completion);
    // The tools answer the first copy's lines; the host cancels it and then runs the second.
    for (int i = 0; i < 20 && outcomes.empty(); ++i) tools.say("ok");
    ASSERT_FALSE(outcomes.empty());
    ASSERT_TRUE(outcomes[0]);
    EXPECT_EQ(outcomes[0]->kind, WindowsClipboard::Failure::Kind::cancelled);
    for (int i = 0; i < 20 && outcomes.size() < 2; ++i) tools.say("ok");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1]);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.front(), (WindowsClipboard::Transfer{"Copying to Windows", 0}));
    EXPECT_EQ(transfers.back(), std::nullopt);
}

TEST_F(WindowsToolsChannel, StoppingWithACopyInFlightEndsIt) {
    connect();
    fs::path file = folder / "note.txt";
    { std::ofstream(file) << "0123456789"; }
    std::vector<std::optional<WindowsClipboard::Failure>> outcomes;
    clipboard->sendFiles({file.string()}, WindowsClipboard::Purpose::drop, "Copying to Windows",
                         [&](std::optional<WindowsClipboard::Failure> f) { outcomes.push_back(f); });
    clipboard->stop();
    clipboard.reset();
    for (int i = 0; i < 5; ++i) tools.say("ok");
    dispatch::settle();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0]);
    clipboard = WindowsClipboard::make(tools.channel, pasteboard, folder.string());
}

TEST_F(WindowsToolsChannel, TheTabletQuestionIsAnswered) {
    std::optional<std::pair<double, double>> position{{0.25, 0.5}};
    clipboard->tabletPosition = [&] { return position; };
    connect();
    tools.say("tablet-position");
    position.reset();
    tools.say("tablet-position");
    EXPECT_EQ(tools.heard(), (std::vector<std::string>{"tablet-position 0.2500 0.5000", "tablet-position none"}));
}

TEST_F(WindowsToolsChannel, StopDetachesAndEndsWaitingAnswers) {
    connect("dragout cursor");
    std::vector<std::string> ended;
    clipboard->checkDrag([&](const std::optional<DragOutOffer>& offer) { ended.push_back(offer ? "offer" : "none"); });
    clipboard->gameHoldsMouseNow([&](std::optional<bool> held) { ended.push_back(held ? "held" : "unknown"); });
    clipboard->stop();
    EXPECT_EQ(ended, (std::vector<std::string>{"none", "unknown"}));
    EXPECT_FALSE(tools.channel->onLine);
    tools.heard(true);
    clock->advance(10s);
    EXPECT_EQ(tools.polls(), 0);
}

}  // namespace
}  // namespace brisel
