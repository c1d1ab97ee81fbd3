#include "machine/app/MachineAppDelegate.h"

#include "machine/app/tests/FakeVMSession.h"
#include "shared/link/tests/LinkTestSupport.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineReport.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class FakeApplication final : public MachineApplication {
public:
    int terminations = 0;
    std::vector<std::vector<std::string>> mainAppOpenings;
    std::vector<std::string> names;
    int readySessions = 0;
    void terminate() override { ++terminations; }
    void openMainApp(const std::vector<std::string>& arguments) override { mainAppOpenings.push_back(arguments); }
    void setDisplayName(const std::string& name) override { names.push_back(name); }
    void sessionReady(const std::shared_ptr<VMSession>&) override { ++readySessions; }
    std::vector<std::string> events;
    bool quitAnyway = false;
    std::pair<std::string, std::string> alert;
    void hide() override { events.push_back("hide"); }
    void setAccessoryPolicy() override { events.push_back("accessory"); }
    void applyActivationPolicy() override { events.push_back("policy"); }
    void activate() override { events.push_back("activate"); }
    void replyToTermination(bool terminate) override { events.push_back(terminate ? "reply yes" : "reply no"); }
    dispatch::Task<bool> confirmQuitAnyway(std::string message, std::string text) override {
        alert = {message, text};
        events.push_back("alert");
        co_return quitAnyway;
    }
};

class MachineAppDelegateTest : public ::testing::Test {
protected:
    MachineAppDelegateTest() {
        config.name = "Work/Box";
        config.guest = GuestOS::windows;
        MachineConfigFile::write(machine.path(), config);
        BaseManifest manifest;
        manifest.guest = GuestOS::windows;
        manifest.build = "1";
        manifest.version = "1";
        manifest.write(base.path());
    }
    ~MachineAppDelegateTest() override {
        if (heldLock >= 0) close(heldLock);
    }
    std::vector<std::string> arguments(std::vector<std::string> more) {
        std::vector<std::string> list{"BriselMachine", "--machine", machine.path(), "--base", base.path()};
        list.insert(list.end(), more.begin(), more.end());
        return list;
    }
    // Another process's lock on the machine folder (a second open file holds its own flock).
    void holdFolder() {
        heldLock = open(machine.path().c_str(), O_RDONLY);
        ASSERT_EQ(flock(heldLock, LOCK_EX | LOCK_NB), 0);
    }
    std::shared_ptr<MachineAppDelegate> delegate(std::vector<std::string> words) {
        SessionMakers makers;
        makers.windows = [this](const fs::path&, BaseImage) -> std::shared_ptr<VMSession> {
            auto made = std::make_shared<testing::FakeVMSession>("windows");
            made->configuration = config;
            session = made;
            return made;
        };
        auto made = std::make_shared<MachineAppDelegate>(std::move(words), application, makers);
        made->openLog = [this](const std::string& name) { logNames.push_back(name); };
        return made;
    }
    // The commands posted to this machine, as "word argument".
    std::vector<std::string> commandsAfter(const std::function<void()>& launch) {
        std::vector<std::string> seen;
        auto observer = MachineLink::observeCommands(config.id, [&](MachineLink::Command command, const std::optional<UUID>& request,
                                                                    const std::optional<std::string>& argument) {
            seen.push_back(std::string(MachineLink::rawValue(command)) + (request ? " request" : "") +
                           (argument ? " " + *argument : ""));
        });
        launch();
        testing::pumpMainUntil([] { return false; }, std::chrono::milliseconds(200));
        return seen;
    }

    testing::LinkCenter link;
    testing::TemporaryFolder machine;
    testing::TemporaryFolder base;
    MachineConfig config;
    FakeApplication application;
    std::shared_ptr<testing::FakeVMSession> session;
    std::vector<std::string> logNames;
    int heldLock = -1;
};

TEST_F(MachineAppDelegateTest, ASecondLaunchHandsItsRequestToTheFirstAndQuits) {
    holdFolder();
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> posted;
    } cases[] = {
        {"show with a dock icon", {"--show", "--dock-icon", "/tmp/icon.png"}, {"dockIcon /tmp/icon.png", "reveal"}},
        {"flags in the link's order", {"--in-background", "--by-agent"}, {"start --by-agent --in-background"}},
        {"no flags, no argument", {}, {"start"}},
        {"recovery", {"--recovery"}, {"start --recovery"}},
        {"dock icon last gives none", {"--dock-icon"}, {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        application.terminations = 0;
        auto launched = delegate(arguments(c.words));
        EXPECT_EQ(commandsAfter([&] { launched->start(); }), c.posted);
        EXPECT_EQ(application.terminations, 1);
        EXPECT_FALSE(launched->session);
    }
}

TEST_F(MachineAppDelegateTest, ASecondLaunchThatCannotReadTheConfigurationPostsNothing) {
    holdFolder();
    fs::remove(machine.path() / "config.json");
    auto launched = delegate(arguments({"--show"}));
    EXPECT_TRUE(commandsAfter([&] { launched->start(); }).empty());
    EXPECT_EQ(application.terminations, 1);
}

TEST_F(MachineAppDelegateTest, WithoutTheFoldersItOpensTheMainAppAndQuits) {
    auto launched = delegate({"BriselMachine", "--machine", machine.path()});
    launched->start();
    EXPECT_EQ(application.mainAppOpenings, std::vector<std::vector<std::string>>{{}});
    EXPECT_EQ(application.terminations, 1);
    EXPECT_EQ(launched->folderLock, -1);
}

TEST_F(MachineAppDelegateTest, AFailedSessionIsReportedAndTheMainAppOpens) {
    std::optional<MachineReport> report;
    auto reports = MachineLink::observeReports([&](const MachineReport& posted) { report = posted; });
    fs::create_directories(machine.path() / "Suspended Session");
    auto launched = std::make_shared<MachineAppDelegate>(arguments({}), application, SessionMakers::product());
    ::testing::internal::CaptureStderr();
    launched->start();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(testing::pumpMainUntil([&] { return report.has_value(); }));
    EXPECT_EQ(report->status, MachineStatus::suspended);
    EXPECT_EQ(application.mainAppOpenings.size(), 1u);
    EXPECT_EQ(application.terminations, 1);
}

TEST_F(MachineAppDelegateTest, StartsTheMachineOrOnlyShowsIt) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> calls;
        bool inBackground;
    } cases[] = {
        {"start", {}, {"start"}, false},
        {"by agent, in the background", {"--by-agent", "--in-background"}, {"start by agent"}, true},
        {"show never starts", {"--show", "--by-agent"}, {"show", "report"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto launched = delegate(arguments(c.words));
        launched->start();
        dispatch::testing::pumpMainFor(std::chrono::milliseconds(50));
        ASSERT_TRUE(session);
        EXPECT_EQ(session->calls, c.calls);
        EXPECT_EQ(session->inBackground, c.inBackground);
        EXPECT_EQ(session->agentCommands, 0);
        EXPECT_EQ(logNames.back(), "Work/Box");
        EXPECT_EQ(application.names.back(), "Work/Box");
        EXPECT_EQ(application.terminations, 0);
        EXPECT_GE(launched->folderLock, 0);
        close(launched->folderLock);  // the next case locks the folder again
    }
}

TEST_F(MachineAppDelegateTest, CommandsReachTheSessionAndQuitEndsTheProcess) {
    auto launched = delegate(arguments({"--show"}));
    launched->start();
    MachineLink::postCommand(MachineLink::Command::pause, config.id);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return session->calls.size() == 3; }));
    EXPECT_EQ(session->calls.back(), "command");
    MachineLink::postCommand(MachineLink::Command::quit, std::nullopt);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return application.terminations == 1; }));
    session->onFinish();
    EXPECT_EQ(application.terminations, 2);
    launched->isQuitting = true;
    session->onFinish();
    EXPECT_EQ(application.terminations, 2);
    close(launched->folderLock);
}

TEST_F(MachineAppDelegateTest, SIGTERMTakesTheQuitPath) {
    auto launched = delegate(arguments({"--show"}));
    launched->start();
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(testing::pumpMainUntil([&] { return application.terminations == 1; }));
    close(launched->folderLock);
}

TEST_F(MachineAppDelegateTest, QuittingAStoppedMachineEndsAtOnceARunningOneSavesFirst) {
    auto launched = delegate(arguments({"--show"}));
    EXPECT_EQ(launched->decideTermination(), MachineAppDelegate::Termination::now);  // no session yet
    launched->start();
    int remembered = 0;
    launched->rememberFullScreen = [&] { ++remembered; };
    EXPECT_EQ(launched->decideTermination(), MachineAppDelegate::Termination::now);
    session->calls.clear();
    session->currentStatus = MachineStatus::running;
    EXPECT_EQ(launched->decideTermination(), MachineAppDelegate::Termination::later);
    EXPECT_TRUE(launched->isQuitting);
    EXPECT_EQ(launched->decideTermination(), MachineAppDelegate::Termination::cancel);  // Command-Q again
    ASSERT_TRUE(testing::pumpMainUntil([&] { return !application.events.empty() && application.events.back() == "reply yes"; }));
    EXPECT_EQ(application.events, (std::vector<std::string>{"hide", "accessory", "reply yes"}));
    EXPECT_EQ(session->calls, (std::vector<std::string>{"beginQuit", "report", "prepareToQuit", "report"}));
    EXPECT_FALSE(launched->isQuitting);
    EXPECT_EQ(remembered, 2);
    close(launched->folderLock);
}

TEST_F(MachineAppDelegateTest, AFailedSaveAsksAndQuitAnywayTurnsTheMachineOff) {
    for (bool quitAnyway : {false, true}) {
        SCOPED_TRACE(quitAnyway);
        auto launched = delegate(arguments({"--show"}));
        launched->start();
        session->currentStatus = MachineStatus::running;
        session->prepareAnswer = false;
        session->calls.clear();
        application.events.clear();
        application.quitAnyway = quitAnyway;
        EXPECT_EQ(launched->decideTermination(), MachineAppDelegate::Termination::later);
        ASSERT_TRUE(testing::pumpMainUntil([&] {
            return !application.events.empty() && application.events.back().rfind("reply", 0) == 0;
        }));
        EXPECT_EQ(application.alert.first, "“Work/Box” didn't shut down");
        EXPECT_EQ(application.alert.second,
                  "Windows may be waiting for you to save your work. Quitting now turns it off, and unsaved work inside is lost.");
        if (quitAnyway) {
            EXPECT_EQ(session->calls, (std::vector<std::string>{"beginQuit", "report", "prepareToQuit", "cancelQuit", "beginQuit",
                                                                "forceStop", "report"}));
            EXPECT_EQ(application.events.back(), "reply yes");
        } else {
            EXPECT_EQ(session->calls, (std::vector<std::string>{"beginQuit", "report", "prepareToQuit", "cancelQuit", "report"}));
            EXPECT_EQ(application.events, (std::vector<std::string>{"hide", "accessory", "policy", "activate", "alert", "reply no"}));
        }
        EXPECT_FALSE(launched->isQuitting);
        close(launched->folderLock);
    }
}

TEST(QuitAlert, TextsPerGuestAndGPU) {
    MachineConfig linux;
    linux.name = "Dev";
    linux.guest = GuestOS::linux;
    EXPECT_EQ(MachineAppDelegate::quitAnywayTexts(linux),
              (std::pair<std::string, std::string>{"“Dev” couldn't be saved", "Quitting now shuts it down, and unsaved work inside is lost."}));
    linux.session = MachineHardware{};
    linux.session->gpuAcceleration = true;
    EXPECT_EQ(MachineAppDelegate::quitAnywayTexts(linux).first, "“Dev” didn't shut down");
    EXPECT_EQ(MachineAppDelegate::quitAnywayTexts(linux).second.rfind("Linux may be waiting", 0), 0u);
}

}  // namespace
}  // namespace brisel
