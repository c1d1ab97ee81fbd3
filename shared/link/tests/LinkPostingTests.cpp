#include "shared/link/LinkPosting.h"

#include "shared/link/LinkReaders.h"
#include "shared/link/MachineLinkNames.h"
#include "shared/model/MachineReport.h"
#include "shared/link/ToolRequests.h"
#include "shared/link/tests/LinkTestSupport.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using namespace MachineLink;
const UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(LinkReaders, CommandsReachOnlyTheirMachine) {
    const std::string own = machine.string();
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const struct {
        const char* name;
        UserInfo info;
        bool runs;
        bool hasRequest;
    } cases[] = {
        {"own id", {{"machine", own}, {"command", "report"}}, true, false},
        {"every machine", {{"machine", "*"}, {"command", "quit"}}, true, false},
        {"lower-case id", {{"machine", lower}, {"command", "report"}}, false, false},
        {"another machine", {{"machine", "11111111-2222-3333-4444-555555555555"}, {"command", "report"}}, false, false},
        {"unknown word", {{"machine", own}, {"command", "explode"}}, false, false},
        {"machine not text", {{"machine", true}, {"command", "report"}}, false, false},
        {"no machine", {{"command", "report"}}, false, false},
        {"request kept", {{"machine", own}, {"command", "stop"}, {"request", lower}}, true, true},
        {"bad request still runs", {{"machine", own}, {"command", "stop"}, {"request", "nope"}}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = readCommand(c.info, own);
        EXPECT_EQ(message.has_value(), c.runs);
        if (message) {
            EXPECT_EQ(message->request.has_value(), c.hasRequest);
        }
    }
    EXPECT_TRUE(readMenuItem({{"machine", own}, {"item", "paste"}}, own));
    EXPECT_FALSE(readMenuItem({{"machine", "*"}, {"item", "paste"}}, own));  // no "*" for menu items
    EXPECT_FALSE(readMenuItem({{"machine", own}, {"item", "report"}}, own));

    EXPECT_EQ(readTerminalTab({{"machine", own}})->second, true);  // activate missing: true
    EXPECT_EQ(readTerminalTab({{"machine", own}, {"activate", false}})->second, false);
    EXPECT_EQ(readTerminalTab({{"machine", own}, {"activate", "no"}})->second, true);
    EXPECT_FALSE(readTerminalTab({{"machine", "x"}}));
    EXPECT_EQ(readOpenSettings({{"machine", own}, {"pane", "network"}})->second, "network");
    EXPECT_EQ(readOpenSettings({{"machine", own}})->second, std::nullopt);
    EXPECT_FALSE(readReport({{"report", "{}"}}));  // text, not data
}

TEST(LinkPosting, ObserversOnTheMainQueue) {
    testing::LinkCenter link;
    std::vector<std::string> seen;
    auto commands = observeCommands(machine, [&](Command command, const std::optional<UUID>& request,
                                                 const std::optional<std::string>& argument) {
        EXPECT_TRUE(dispatch::isMainThread());
        seen.push_back(std::string(rawValue(command)) + (request ? "+request" : "") + (argument ? " " + *argument : ""));
    });
    auto menus = observeMenuItems(machine, [&](MachineMenuItem item, const std::optional<std::string>& argument) {
        seen.push_back("menu " + std::string(rawValue(item)) + (argument ? " " + *argument : ""));
    });
    auto tabs = observeTerminalTabRequests([&](const UUID& id, bool activate) {
        seen.push_back("tab " + id.string() + (activate ? " activate" : ""));
    });
    auto settings = observeOpenSettingsRequests([&](const UUID&, const std::optional<std::string>& pane) {
        seen.push_back("settings " + pane.value_or("-"));
    });
    std::optional<MachineReport> report;
    auto reports = observeReports([&](const MachineReport& r) { report = r; });

    postCommand(Command::dockIcon, machine, UUID::random(), "10,20");
    postCommand(Command::report, std::nullopt);
    postMenuItem(MachineMenuItem::appWindow, machine, "42");
    postTerminalTabRequest(machine, false);
    postOpenSettingsRequest(machine, "sharing");
    MachineReport posted;
    posted.id = machine;
    posted.status = MachineStatus::running;
    postReport(posted);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return seen.size() == 5 && report; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"dockIcon+request 10,20", "report", "menu appWindow 42",
                                              "tab " + machine.string(), "settings sharing"}));
    EXPECT_EQ(*report, posted);
}

TEST(ToolRequestsFlow, AcknowledgesOnceAndAnswersByAction) {
    testing::LinkCenter link;
    ToolRequests requests;
    int handled = 0;
    requests.setHandler("library", [&](const ToolRequest& request, ToolRequests::Respond respond) {
        ++handled;
        respond({request.id, true, "done", true, std::nullopt, std::vector<uint8_t>{'{', '}'}});
        respond({request.id, false, "twice", true, std::nullopt, std::nullopt});  // only the first counts
    });
    const UUID id = UUID::random();
    std::vector<ToolReply> replies;
    auto token = observeToolReplies([&](const ToolReply& reply) { replies.push_back(reply); });
    ToolReplyWait wait(id);
    postToolRequest({id, "library", machine.string(), std::nullopt, true, std::vector<uint8_t>{'{', '}'}, std::nullopt,
                     std::nullopt});
    ASSERT_TRUE(testing::pumpMainUntil([&] { return wait.finalReply().has_value(); }));
    EXPECT_TRUE(wait.acknowledged());
    EXPECT_EQ(wait.finalReply()->message, "done");
    postToolRequest({id, "library", machine.string(), std::nullopt, true, std::nullopt, std::nullopt, std::nullopt});
    const UUID other = UUID::random();
    ToolReplyWait unknown(other);
    postToolRequest({other, "teleport", machine.string(), std::nullopt, false, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(testing::pumpMainUntil([&] { return unknown.finalReply().has_value(); }));
    testing::pumpMainFor(100ms);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(unknown.finalReply()->ok);
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [&](const ToolReply& r) { return r.id == id; }), 2);
}

class FakeMachine : public ToolRequests::Machine {
public:
    MachineStatus status() const override {
        ++looks;
        return current;
    }
    std::string name() const override { return "Dev"; }
    Busy busy() const override { return currentBusy; }
    MachineStatus current = MachineStatus::starting;
    Busy currentBusy = Busy::none;
    mutable int looks = 0;
};

// A store whose start and stop move the machine's status as the test says.
class FakeStore : public ToolRequests::MachineStore {
public:
    dispatch::Task<StartOutcome> start(ToolRequests::Machine& machine, bool, bool, bool byAgent) override {
        ++starts;
        startedByAgent = byAgent;
        if (held) co_return StartOutcome::heldByMacOSLimit;
        static_cast<FakeMachine&>(machine).current = afterStart;
        co_return StartOutcome::started;
    }
    void withdrawLimitPrompt() override { ++withdrawn; }
    dispatch::Task<void> stop(ToolRequests::Machine& machine, bool force) override {
        forced = force;
        static_cast<FakeMachine&>(machine).current = afterStop;
        co_return;
    }
    bool held = false;
    MachineStatus afterStart = MachineStatus::running;
    MachineStatus afterStop = MachineStatus::stopped;
    int starts = 0, withdrawn = 0;
    bool startedByAgent = false, forced = false;
};

template <class T>
dispatch::Result<T> runOnMain(dispatch::Task<T> task) {
    std::optional<dispatch::Result<T>> result;
    dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(testing::pumpMainUntil([&] { return result.has_value(); }));
    return std::move(*result);
}

std::string failureText(dispatch::Result<std::string>& result) {
    try {
        result.value();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST(ToolRequestsFlow, StartForAgentRefusesBusyMachinesAndSaysWhatHappened) {
    const struct {
        FakeMachine::Busy busy;
        const char* text;
    } refusals[] = {
        {FakeMachine::Busy::installing, "\u201CDev\u201D is still being installed. Try again when the installation is done."},
        {FakeMachine::Busy::moving, "\u201CDev\u201D is being moved. Try again when the move is done."},
        {FakeMachine::Busy::compressing, "\u201CDev\u201D is being compressed. Try again when that is done."},
    };
    for (const auto& refusal : refusals) {
        FakeMachine machine;
        FakeStore store;
        machine.currentBusy = refusal.busy;
        auto result = runOnMain(ToolRequests::startForAgent(store, machine, false, false, false));
        EXPECT_EQ(failureText(result), refusal.text);
        EXPECT_EQ(store.starts, 0);
    }

    FakeMachine machine;
    FakeStore store;
    machine.current = MachineStatus::stopped;
    EXPECT_EQ(runOnMain(ToolRequests::startForAgent(store, machine, false, true, false)).value(), "\u201CDev\u201D is running.");
    EXPECT_TRUE(store.startedByAgent);
    EXPECT_EQ(runOnMain(ToolRequests::startForAgent(store, machine, false, true, false)).value(),
              "\u201CDev\u201D is running already.");
    EXPECT_EQ(store.starts, 1);

    // At the limit an agent's prompt is withdrawn; the command line's user answers it.
    machine.current = MachineStatus::stopped;
    store.held = true;
    auto agent = runOnMain(ToolRequests::startForAgent(store, machine, false, false, false));
    EXPECT_EQ(failureText(agent), "Two macOS VMs are running already, as many as macOS allows. Stop or suspend one first.");
    EXPECT_EQ(store.withdrawn, 1);
    auto commandLine = runOnMain(ToolRequests::startForAgent(store, machine, false, false, true));
    EXPECT_EQ(failureText(commandLine),
              "Two macOS VMs are running already, as many as macOS allows. Brisel asks the user which one to suspend.");
    EXPECT_EQ(store.withdrawn, 1);
}

TEST(ToolRequestsFlow, StopForAgentSaysWhetherTheMachineIsDown) {
    FakeMachine machine;
    FakeStore store;
    machine.current = MachineStatus::stopped;
    EXPECT_EQ(runOnMain(ToolRequests::stopForAgent(store, machine, false)).value(), "\u201CDev\u201D is shut down already.");
    machine.current = MachineStatus::running;
    EXPECT_EQ(runOnMain(ToolRequests::stopForAgent(store, machine, true)).value(), "\u201CDev\u201D is shut down.");
    EXPECT_TRUE(store.forced);

    // A guest that takes its time: after a minute on the clock the agent hears to call again.
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    machine.current = MachineStatus::running;
    store.afterStop = MachineStatus::stopping;
    std::optional<std::string> answer;
    dispatch::spawn(dispatch::main(), ToolRequests::stopForAgent(store, machine, false),
                    [&](dispatch::Result<std::string> r) { answer = r.value(); });
    clock->advance(59s);
    EXPECT_FALSE(answer);
    clock->advance(2s);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, "\u201CDev\u201D didn't shut down yet. Call the tool again to wait more.");
}

TEST(ToolRequestsFlow, WaitWhileChangingLooksEveryFifthOfASecondUntilTheDeadline) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    FakeMachine machine;
    bool done = false;
    dispatch::spawn(dispatch::main(),
                    ToolRequests::waitWhileChanging(machine, dispatch::continuousNow() + 1s),
                    [&](dispatch::Result<void>) { done = true; });
    testing::pumpMainFor(20ms);
    EXPECT_EQ(machine.looks, 1);
    clock->advance(200ms);
    testing::pumpMainFor(20ms);
    EXPECT_EQ(machine.looks, 2);
    machine.current = MachineStatus::running;
    clock->advance(200ms);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return done; }));
    EXPECT_EQ(machine.looks, 3);

    FakeMachine stuck;
    done = false;
    dispatch::spawn(dispatch::main(), ToolRequests::waitWhileChanging(stuck, dispatch::continuousNow() + 1s),
                    [&](dispatch::Result<void>) { done = true; });
    for (int i = 0; i < 6 && !done; ++i) {
        testing::pumpMainFor(10ms);
        clock->advance(200ms);
    }
    ASSERT_TRUE(testing::pumpMainUntil([&] { return done; }));
    EXPECT_EQ(stuck.looks, 6);  // at 0, 0.2, …, 1.0 s
}

}  // namespace
}  // namespace brisel
