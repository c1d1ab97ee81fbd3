#include "machine/app/MainAppOpening.h"

#include "shared/link/tests/LinkTestSupport.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class FakeWorkspace final : public AppWorkspace {
public:
    std::vector<RunningApp> running;
    std::vector<std::string> events;
    std::optional<std::string> identifier = "com.dravik.Brisel";
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override {
        events.push_back("list " + bundleIdentifier);
        return running;
    }
    void open(const fs::path& app, const std::vector<std::string>& arguments, bool activate,
              std::function<void()> completion) override {
        std::string event = "open " + app.string();
        for (const auto& word : arguments) event += " " + word;
        events.push_back(event + (activate ? " activating" : ""));
        if (completion) completion();
    }
    void yieldActivation(const RunningApp& app) override { events.push_back("yield " + std::to_string(app.pid)); }
    std::optional<std::string> bundleIdentifier(const fs::path&) override { return identifier; }
};

const fs::path machineApp = "/Applications/Brisel.app/Contents/Helpers/BriselMachine.app";
const UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(MainAppOpening, TheMainAppIsThreeFoldersUp) {
    EXPECT_EQ(MainAppOpening::mainAppURL(machineApp), fs::path("/Applications/Brisel.app"));
    EXPECT_EQ(MainAppOpening::mainAppURL(machineApp.string() + "/"), fs::path("/Applications/Brisel.app"));
    EXPECT_EQ(MainAppOpening::mainAppURL("/opt/brisel/bin/BriselMachine.app"), std::nullopt);
    EXPECT_EQ(MainAppOpening::mainAppURL("/BriselMachine.app"), std::nullopt);
}

TEST(MainAppOpening, TheInstanceAtTheMainAppsPlaceIsChosen) {
    using Running = AppWorkspace::RunningApp;
    std::vector<Running> two{{10, fs::path("/Users/old/Brisel.app")}, {20, fs::path("/Applications/Brisel.app")}};
    EXPECT_EQ(MainAppOpening::choose(two, fs::path("/Applications/Brisel.app")).pid, 20);
    EXPECT_EQ(MainAppOpening::choose(two, fs::path("/elsewhere/Brisel.app")).pid, 10);
    std::vector<Running> unplaced{{10, fs::path("/x.app")}, {30, std::nullopt}};
    EXPECT_EQ(MainAppOpening::choose(unplaced, std::nullopt).pid, 30);  // two absent places are equal
}

TEST(MainAppOpening, WithoutAMainAppNothingOpensAndTheCompletionStillRuns) {
    FakeWorkspace workspace;
    MainAppOpening opening("/usr/lib/brisel/BriselMachine.app", workspace);
    opening.openMainApp({"--x"});
    int completions = 0;
    opening.openMainAppTerminalTab(machine, true, [&] { ++completions; });
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(workspace.events.empty());
}

TEST(MainAppOpening, ATerminalTabIsHandedToTheRunningAppOrLaunchesIt) {
    testing::LinkCenter link;
    std::vector<std::string> requests;
    auto observer = MachineLink::observeTerminalTabRequests([&](const UUID& id, bool activate) {
        requests.push_back(id.string() + (activate ? " activate" : ""));
    });
    FakeWorkspace workspace;
    MainAppOpening opening(machineApp, workspace);
    int completions = 0;
    opening.openMainAppTerminalTab(machine, false, [&] { ++completions; });
    EXPECT_EQ(workspace.events, (std::vector<std::string>{
                                    "list com.dravik.Brisel", "open /Applications/Brisel.app --terminal-tab " + machine.string()}));
    workspace.events.clear();
    workspace.running = {{10, fs::path("/old/Brisel.app")}, {20, fs::path("/Applications/Brisel.app")}};
    workspace.identifier = "com.dravik.Brisel.beta";
    opening.openMainAppTerminalTab(machine, true, [&] { ++completions; });
    opening.openMainAppTerminalTab(machine, false, [&] { ++completions; });
    EXPECT_EQ(workspace.events,
              (std::vector<std::string>{"list com.dravik.Brisel.beta", "yield 20", "list com.dravik.Brisel.beta"}));
    EXPECT_EQ(completions, 3);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests, (std::vector<std::string>{machine.string() + " activate", machine.string()}));
}

TEST(MainAppOpening, SettingsAreHandedOverOrLaunchedWithTheirWords) {
    testing::LinkCenter link;
    std::vector<std::string> requests;
    auto observer = MachineLink::observeOpenSettingsRequests([&](const UUID&, const std::optional<std::string>& pane) {
        requests.push_back(pane.value_or("-"));
    });
    FakeWorkspace workspace;
    MainAppOpening opening(machineApp, workspace);
    opening.openMainAppSettings(machine, std::nullopt);
    opening.openMainAppSettings(machine, "network");
    EXPECT_EQ(workspace.events,
              (std::vector<std::string>{"list com.dravik.Brisel",
                                        "open /Applications/Brisel.app --open-settings " + machine.string() + " activating",
                                        "list com.dravik.Brisel",
                                        "open /Applications/Brisel.app --open-settings " + machine.string() +
                                            " network activating"}));
    workspace.events.clear();
    workspace.running = {{20, fs::path("/Applications/Brisel.app")}};
    opening.openMainAppSettings(machine, "sharing");
    EXPECT_EQ(workspace.events, (std::vector<std::string>{"list com.dravik.Brisel", "yield 20"}));
    ASSERT_TRUE(testing::pumpMainUntil([&] { return requests.size() == 1; }));
    EXPECT_EQ(requests, std::vector<std::string>{"sharing"});
}

TEST(MainAppOpening, WakingStartsTheMainAppInTheBackgroundOnlyWhenItDoesNotRun) {
    FakeWorkspace workspace;
    MainAppOpening(machineApp, workspace).wakeMainApp();
    EXPECT_EQ(workspace.events, (std::vector<std::string>{"list com.dravik.Brisel", "open /Applications/Brisel.app"}));
    workspace.events.clear();
    workspace.running = {{20, fs::path("/Applications/Brisel.app")}};
    MainAppOpening(machineApp, workspace).wakeMainApp();
    EXPECT_EQ(workspace.events, std::vector<std::string>{"list com.dravik.Brisel"});
    workspace.events.clear();
    MainAppOpening("/usr/lib/brisel/BriselMachine.app", workspace).wakeMainApp();
    EXPECT_TRUE(workspace.events.empty());
}

}  // namespace
}  // namespace brisel
