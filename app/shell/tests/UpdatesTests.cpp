#include "app/shell/Updates.h"

#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/shell/HubRuns.h"
#include "app/shell/UpdatePopup.h"
#include "app/shell/UpdateUserDriver.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/updater/Updater.h"

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace brisel {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "app_shell_tests";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) return *existing;
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class Posts final : public MachineLinkPort {
public:
    void postCommand(const MachineCommandPost& post) override { list.push_back(post.command + " " + post.machine); }
    std::vector<std::string> list;
};

class FakeHub final : public HubRuns {
public:
    bool hasActiveRuns() const override { return waiting || running; }
    bool hasRunningRuns() const override { return running; }
    std::set<std::string> machinesInUse() const override { return inUse; }
    std::vector<std::string> machineIdentifiers() const override { return machines; }
    void setUpdateIsPending(bool value) override { pending = value; }
    bool updateIsPending() const override { return pending; }
    dispatch::Task<void> stopAll() override {
        stopped = true;
        waiting = running = false;
        co_return;
    }
    bool waiting = false, running = false, pending = false, stopped = false;
    std::set<std::string> inUse;
    std::vector<std::string> machines;
};

class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
        application();
        clock = std::make_shared<dispatch::VirtualClock>();
        scoped = std::make_unique<dispatch::ScopedClock>(clock);
        posts = std::make_shared<Posts>();
        setMachineLinkPort(posts);
        Updates::Environment environment;
        environment.runningMachineProcesses = [this] { return running; };
        environment.forceQuit = [this](pid_t pid) {
            killed.push_back(pid);
            std::erase(running, pid);
        };
        environment.confirm = [this](const std::string& message, const std::string& informative) {
            alerts.push_back(message + " / " + informative);
            return pauseAnswer;
        };
        environment.terminate = [this] { ++terminations; };
        environment.hideWindowsForQuit = [this] {
            hidden = true;
            return windowStays;
        };
        environment.setRegularPolicy = [this](bool regular) { policies.push_back(regular ? "regular" : "accessory"); };
        environment.quitIsForLogOutOrShutDown = [this] { return forSession; };
        updater::Host host;
        host.version = "1.0";
        updates = std::make_unique<Updates>(environment, host, "https://updates.example/");
        updates->hub = &hub;
        updates->machineName = [this](pid_t pid) -> std::optional<std::string> {
            if (auto it = names.find(pid); it != names.end()) return it->second;
            return std::nullopt;
        };
    }
    void TearDown() override {
        updates.reset();
        setMachineLinkPort(nullptr);
    }
    void settle() {
        for (int i = 0; i < 20; ++i) dispatch::drainMain();
    }
    void advance(int seconds) {
        clock->advance(std::chrono::seconds(seconds));
        settle();
    }
    Updates::Ready ready() {
        return {"2.0", "200", [this] { ++installs; }};
    }
    std::string popup() { return updates->userDriver().popup().describe(); }
    bool popupShown() { return updates->userDriver().popup().window()->isVisible(); }

    std::shared_ptr<dispatch::VirtualClock> clock;
    std::unique_ptr<dispatch::ScopedClock> scoped;
    std::shared_ptr<Posts> posts;
    FakeHub hub;
    std::unique_ptr<Updates> updates;
    std::vector<pid_t> running, killed;
    std::map<pid_t, std::string> names;
    std::vector<std::string> alerts, policies;
    bool pauseAnswer = true, windowStays = false, hidden = false, forSession = false;
    int installs = 0, terminations = 0;
};

TEST_F(UpdatesTest, NothingRunningInstallsAtOnceAndAWaitingRunDoesNotHoldItUp) {
    hub.waiting = true;
    updates->confirmInstall(ready());
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(posts->list.empty());
}

TEST_F(UpdatesTest, PauseVMsAndUpdateClosesTheMachinesNoRunUsesThenInstalls) {
    running = {101, 102};
    hub.waiting = true;
    hub.machines = {"AAAA", "BBBB", "CCCC"};
    hub.inUse = {"BBBB"};
    updates->confirmInstall(ready());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Brisel 2.0 is ready to install / Your virtual machines are paused, saved and closed first. They "
                         "continue where they left off when you open them again.");
    settle();
    EXPECT_EQ(posts->list, (std::vector<std::string>{"quit AAAA", "quit CCCC"}));
    EXPECT_TRUE(hub.stopped);
    EXPECT_TRUE(hub.pending);
    EXPECT_EQ(popup(), "Saving Virtual Machines… | Brisel installs the update once they're saved and closed. | [Cancel] | "
                       "indeterminate");
    EXPECT_EQ(installs, 0);
    running = {102};
    advance(1);
    EXPECT_EQ(installs, 0);
    running.clear();
    advance(1);
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(popupShown());
}

TEST_F(UpdatesTest, ARunningHubRunIsNamedAndEveryMachineIsToldWithoutRuns) {
    running = {7};
    hub.running = true;
    pauseAnswer = false;
    updates->confirmInstall(ready());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("\n\nScripts running from the Hub are stopped."), std::string::npos);
    EXPECT_TRUE(posts->list.empty()) << "Update Later does nothing";
    hub.running = false;
    pauseAnswer = true;
    updates->confirmInstall(ready());
    EXPECT_EQ(posts->list, (std::vector<std::string>{"quit *"}));
}

TEST_F(UpdatesTest, OnlyTheLatestAttemptsTimerShowsTheSlowToClosePopup) {
    running = {1, 2, 3};
    names = {{2, "Work Mac"}};
    updates->pauseMachinesAndInstall(ready());
    advance(30);
    updates->pauseMachinesAndInstall(ready());
    advance(30);
    EXPECT_EQ(popup().rfind("Saving Virtual Machines… | Brisel installs", 0), 0u) << popup();
    advance(30);
    EXPECT_EQ(popup(), "Saving Virtual Machines… | “Work Mac” is taking a long time to close. Force Quit turns it off "
                       "immediately, like cutting the power. Unsaved work inside it is lost. | [Force Quit, Cancel] | "
                       "indeterminate");
    updates->userDriver().popup().press(0);  // Force Quit
    EXPECT_EQ(killed, (std::vector<pid_t>{1, 2, 3}));
    EXPECT_EQ(popup().rfind("Saving Virtual Machines… | Brisel installs", 0), 0u) << popup();
    advance(1);
    EXPECT_EQ(installs, 1);
}

TEST_F(UpdatesTest, CancellingLeavesTheUpdateReadyAndReleasesTheHub) {
    running = {1};
    updates->receiveReady(ready());
    updates->pauseMachinesAndInstall(ready());
    updates->userDriver().popup().press(0);  // Cancel
    EXPECT_FALSE(updates->hasPendingInstall());
    EXPECT_FALSE(hub.pending);
    EXPECT_TRUE(updates->ready().has_value());
    running.clear();
    advance(61);
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(popupShown());
}

TEST_F(UpdatesTest, SlowToCloseTexts) {
    const struct {
        std::vector<std::string> names;
        size_t count;
        const char* start;
    } cases[] = {
        {{}, 3, "3 virtual machines are taking a long time to close. Force Quit turns them off"},
        {{}, 1, "A virtual machine is taking a long time to close. Force Quit turns it off"},
        {{"A"}, 3, "“A” is taking a long time to close. Force Quit turns it off"},
        {{"A", "B"}, 2, "“A” and “B” are taking a long time to close. Force Quit turns them off"},
        {{"A", "B", "C"}, 4, "“A”, “B” and “C” are taking a long time to close."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateUserDriver::slowToCloseText(c.names, c.count).rfind(c.start, 0), 0u)
            << UpdateUserDriver::slowToCloseText(c.names, c.count);
    }
}

TEST_F(UpdatesTest, AQuitWithAnUpdateReadyWaitsForTheLastMachine) {
    EXPECT_FALSE(updates->shouldDeferQuit()) << "nothing ready";
    updates->receiveReady(ready());
    EXPECT_FALSE(updates->shouldDeferQuit()) << "nothing runs: the update installs as the app quits";
    running = {5, 6};
    forSession = true;
    EXPECT_FALSE(updates->shouldDeferQuit()) << "log out is never held up";
    forSession = false;
    EXPECT_TRUE(updates->shouldDeferQuit());
    EXPECT_TRUE(hidden);
    EXPECT_EQ(policies, (std::vector<std::string>{"accessory"}));
    EXPECT_TRUE(hub.pending);
    EXPECT_TRUE(updates->shouldDeferQuit());
    running = {6};
    advance(1);
    EXPECT_EQ(terminations, 0);
    running.clear();
    advance(1);
    EXPECT_EQ(terminations, 1);
}

TEST_F(UpdatesTest, BringingTheAppForwardEndsTheWait) {
    updates->receiveReady(ready());
    running = {5};
    windowStays = true;
    EXPECT_TRUE(updates->shouldDeferQuit());
    EXPECT_TRUE(policies.empty()) << "a terminal window stays, so the app keeps its menu bar";
    updates->stopWaitingToQuit();
    EXPECT_FALSE(updates->isWaitingToQuit());
    EXPECT_FALSE(hub.pending);
    EXPECT_EQ(policies, (std::vector<std::string>{"regular"}));
    running.clear();
    advance(2);
    EXPECT_EQ(terminations, 0);
}

// The driver's popups, each rendered offscreen.
TEST_F(UpdatesTest, EveryPopupRendersWithItsTexts) {
    auto& driver = updates->userDriver();
    std::vector<std::string> shown;
    auto render = [&] {
        QWidget* window = driver.popup().window();
        QImage image = window->grab().toImage();
        EXPECT_FALSE(image.isNull());
        EXPECT_GT(image.width(), 100);
        shown.push_back(driver.popup().describe());
    };
    updater::UpdateItem item;
    item.version = "2.0";
    item.build = 200;
    std::vector<std::string> replies;
    driver.checkStarted([&] { replies.push_back("cancel check"); });
    render();
    driver.updateFound(item, {updater::UpdateState::Stage::notDownloaded, true}, [&](updater::Choice c) {
        replies.push_back(c == updater::Choice::install ? "install" : "dismiss");
    });
    render();
    driver.popup().press(0);  // Install Update
    render();
    driver.downloadStarted([&] { replies.push_back("stop download"); });
    driver.expectedContentLength(2'000'000);
    driver.dataReceived(500'000);
    render();
    EXPECT_EQ(updates->download(), (Updates::Download{"2.0", "Downloading Brisel 2.0", 0.25, "500.0 kB of 2.0 MB"}));
    driver.extractionStarted();
    render();
    driver.readyToInstall([&](updater::Choice) { replies.push_back("install now"); });
    render();
    EXPECT_FALSE(updates->download().has_value());
    EXPECT_TRUE(updates->ready().has_value());
    driver.popup().press(0);  // Install and Relaunch: nothing runs, so at once
    render();
    driver.noUpdateFound({"You're up to date!", "Brisel 1.0 is the newest version."}, [&] { replies.push_back("ack"); });
    render();
    driver.failed({"The update isn't signed by Brisel's maker.", ""}, [&] { replies.push_back("ack"); });
    render();
    driver.popup().press(0);
    updates->receiveReady(std::nullopt);
    driver.dismissInstallation();
    driver.showCurrentState();
    render();
    driver.showSavingMachines([] {});
    render();
    driver.showSlowToClose({}, 2, [] {}, [] {});
    render();
    const std::vector<std::string> expected = {
        "Checking for Updates… |  | [Cancel] | indeterminate",
        "A new version of Brisel is available | Brisel 2.0 is available. You have 1.0. | [What's New; Install Update, "
        "Later] | no progress",
        "Downloading Brisel 2.0 |  | [Cancel] | indeterminate",
        "Downloading Brisel 2.0 | 500.0 kB of 2.0 MB | [Cancel] | 25%",
        "Preparing Brisel 2.0 |  | [] | indeterminate",
        "Brisel 2.0 is ready to install | It installs when you quit Brisel. | [Install and Relaunch, Later] | no progress",
        "Installing Brisel 2.0 |  | [] | indeterminate",
        "You're up to date! | Brisel 1.0 is the newest version. | [OK] | no progress",
        "Update Error | The update isn't signed by Brisel's maker. | [OK] | no progress",
        "Brisel is downloading an update | When it's downloaded, you can install it here, or later from the library's "
        "toolbar. | [OK] | no progress",
        "Saving Virtual Machines… | Brisel installs the update once they're saved and closed. | [Cancel] | indeterminate",
        "Saving Virtual Machines… | 2 virtual machines are taking a long time to close. Force Quit turns them off "
        "immediately, like cutting the power. Unsaved work inside them is lost. | [Force Quit, Cancel] | indeterminate",
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(replies, (std::vector<std::string>{"install", "install now", "ack"}));
}

TEST_F(UpdatesTest, DownloadEdgeCases) {
    auto& driver = updates->userDriver();
    updater::UpdateItem item;
    item.version = "2.0";
    item.build = 200;
    int stops = 0;
    // Cancel before the framework reports the start: the start is cancelled at once.
    driver.updateFound(item, {updater::UpdateState::Stage::notDownloaded, true}, [](updater::Choice) {});
    driver.popup().press(0);
    driver.popup().press(0);  // the downloading popup's Cancel
    EXPECT_TRUE(driver.isCancelPending());
    driver.downloadStarted([&] { ++stops; });
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(driver.isCancelPending());
    // A size never reported: received amount only, no fraction.
    driver.showDownloading();
    driver.downloadStarted([&] { ++stops; });
    driver.dataReceived(1500);
    ASSERT_TRUE(updates->download());
    EXPECT_FALSE(updates->download()->fraction.has_value());
    EXPECT_EQ(updates->download()->status, "1.5 kB");
    // More than announced stays at 1.
    driver.expectedContentLength(1000);
    driver.dataReceived(1000);
    EXPECT_EQ(updates->download()->fraction, 1.0);
    // Closing the downloading popup does not stop the download.
    driver.popup().closeByUser();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(driver.phase(), UpdateUserDriver::Phase::downloading);
    // Extraction reports while idle are ignored.
    driver.resetDownload();
    driver.extractionProgress(0.5);
    EXPECT_EQ(driver.phase(), UpdateUserDriver::Phase::idle);
    EXPECT_FALSE(updates->download().has_value());
    // Closing the update-found popup answers dismiss.
    std::vector<updater::Choice> answers;
    driver.updateFound(item, {updater::UpdateState::Stage::notDownloaded, false}, [&](updater::Choice c) { answers.push_back(c); });
    driver.popup().closeByUser();
    EXPECT_EQ(answers, (std::vector<updater::Choice>{updater::Choice::dismiss}));
    // "Later" in the ready popup leaves the update ready.
    driver.showReady("2.0", "200", [] {}, true);
    driver.popup().press(1);
    EXPECT_TRUE(updates->ready().has_value());
    EXPECT_FALSE(popupShown());
}

TEST_F(UpdatesTest, TheContainerEngineIsNoMachineProcess) {
    EXPECT_TRUE(isContainerEngine({"/x/BriselMachine", "--containers"}));
    EXPECT_FALSE(isContainerEngine({"/x/BriselMachine", "--machine", "/b/--containers"}));
    EXPECT_FALSE(isContainerEngine({"--containers"}));
    EXPECT_FALSE(isContainerEngine({}));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// Real processes: a copy of sleep stands for the machine program, a copy of sh started with
// "--containers" for the container engine.
TEST(UpdatesSystemEnvironment, RunningMachineProcessesAndForceQuit) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(::testing::TempDir()) / "updates-processes";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path program = folder / "BriselMachine";
    fs::copy_file("/bin/sleep", program);
    setMachineProgramPath(program);
    auto environment = Updates::systemEnvironment();
    auto spawn = [](std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    };
    pid_t machine = spawn({program.string(), "30"});
    fs::path engine = folder / "engine" / "BriselMachine";
    fs::create_directories(engine.parent_path());
    // The engine: the machine program started with "--containers" (here a copy that ignores it).
    fs::copy_file(program, engine);
    setMachineProgramPath(engine);
    pid_t containers = spawn({engine.string(), "30", "--containers"});
    setMachineProgramPath(program);
    for (int i = 0; i < 100 && environment.runningMachineProcesses() != std::vector<pid_t>{machine}; ++i) ::usleep(10000);
    EXPECT_EQ(environment.runningMachineProcesses(), std::vector<pid_t>{machine});
    setMachineProgramPath(engine);
    // As above, the process list is read while other tests start and end processes: look again for a moment.
    for (int i = 0; i < 100 && !environment.runningMachineProcesses().empty(); ++i) ::usleep(10000);
    EXPECT_TRUE(environment.runningMachineProcesses().empty()) << "the container engine never counts";
    setMachineProgramPath(program);
    environment.forceQuit(machine);
    int status = 0;
    EXPECT_EQ(::waitpid(machine, &status, 0), machine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(environment.runningMachineProcesses().empty());
    ::kill(containers, SIGKILL);
    ::waitpid(containers, nullptr, 0);
    setMachineProgramPath({});
}

}  // namespace
}  // namespace brisel
