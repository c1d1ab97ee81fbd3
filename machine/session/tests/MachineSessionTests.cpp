#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "foundation/Base64.h"
#include "foundation/tests/TestSupport.h"
#include "machine/session/AgentMask.h"
#include "machine/session/MachineSession.h"
#include "machine/session/tests/SessionFakes.h"
#include "shared/model/DecodingError.h"

namespace brisel {
namespace {

using testing::FakeControlServer;
using testing::FakeListener;
using testing::FakeTerminal;
using testing::FakeWindow;
using testing::MemoryKeychain;
using testing::TemporaryFolder;
using testing::readWhole;
using testing::writeWhole;

class MachineSessionTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::vector<MachineReport> reports;
    MachineConfig config;
    BaseImage base;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
    int lockScreens = 0;

    void SetUp() override {
        KeptPasswords::setStore(keychain);
        config.id = UUID::parse("0B6A1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D").value();
        config.name = "Dev Box";
        config.guest = GuestOS::linux;
        base.folder = folder.path();
        base.manifest.guest = GuestOS::linux;
        base.manifest.version = "24.04";
        base.manifest.distribution = LinuxDistribution::ubuntu;
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    void writeConfig() { writeWhole(folder / "config.json", config.encode()); }

    std::shared_ptr<MachineSession> make() {
        writeConfig();
        MachineSession::Parts parts;
        parts.poster = [this](const MachineReport& report) { reports.push_back(report); };
        parts.makeTerminal = [this] { return terminal; };
        parts.makeLockScreen = [this] {
            ++lockScreens;
            return std::make_shared<int>(0);
        };
        return MachineSession::make(folder.path(), base, std::move(parts));
    }
};

TEST_F(MachineSessionTest, StatusComesFromTheSavedStateFileWithoutReadingIt) {
    EXPECT_EQ(make()->status(), MachineStatus::stopped);
    writeWhole(folder / "state.vzvmsave", "not a saved state at all");
    auto session = make();
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_TRUE(reports.empty());
}

TEST_F(MachineSessionTest, BaseDiskMustMatchTheManifestWhenBothNameOne) {
    UUID a = UUID::random(), b = UUID::random();
    const struct {
        const char* name;
        std::optional<UUID> configDisk, baseDisk;
        bool constructs;
    } cases[] = {
        {"equal", a, a, true},
        {"different", a, b, false},
        {"machine names none", std::nullopt, b, true},
        {"base names none", a, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.baseDiskID = c.configDisk;
        base.manifest.diskLayerID = c.baseDisk;
        if (c.constructs) {
            EXPECT_NE(make(), nullptr);
        } else {
            try {
                make();
                ADD_FAILURE() << "constructed";
            } catch (const BriselError& error) {
                EXPECT_STREQ(error.what(), MachineSession::wrongBaseText);
            }
        }
    }
}

TEST_F(MachineSessionTest, UnreadableConfigurationGivesNoSession) {
    MachineSession::Parts parts;
    EXPECT_ANY_THROW(MachineSession::make(folder.path(), base, parts));
    writeWhole(folder / "config.json", "{\"id\": 5}");
    EXPECT_ANY_THROW(MachineSession::make(folder.path(), base, parts));
}

TEST_F(MachineSessionTest, TerminalAndLockScreenByKindOfMachine) {
    const struct {
        const char* name;
        GuestOS guest;
        bool terminalOnly, hasTerminal, hasLockScreen;
    } cases[] = {
        {"terminal-only Linux", GuestOS::linux, true, true, false},
        {"Linux with a screen", GuestOS::linux, false, false, true},
        {"macOS", GuestOS::macOS, false, false, false},
        {"macOS marked terminal-only", GuestOS::macOS, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.guest = c.guest;
        config.isTerminalOnly = c.terminalOnly;
        auto session = make();
        EXPECT_EQ(session->terminal() != nullptr, c.hasTerminal);
        EXPECT_EQ(session->lockScreen() != nullptr, c.hasLockScreen);
    }
}

TEST_F(MachineSessionTest, TerminalFollowsClipboardAndWaitsForSetupThroughAWeakHold) {
    config.isTerminalOnly = true;
    config.clipboardEnabled = true;
    auto session = make();
    EXPECT_TRUE(terminal->clipboardWrites);
    EXPECT_FALSE(terminal->waits());
    session->setFirstSetup(true);
    EXPECT_TRUE(terminal->waits());
    session.reset();
    EXPECT_FALSE(terminal->waits());  // the session is gone: nothing waits for it
}

TEST_F(MachineSessionTest, WritingTheCurrentStatusRunsNothing) {
    auto session = make();
    auto server = std::make_shared<FakeControlServer>();
    session->controlServer = server;
    uint64_t changes = session->observedChanges();
    session->setStatus(MachineStatus::stopped);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(server->calls.empty());
    EXPECT_EQ(session->observedChanges(), changes);
    session->setLastError(std::nullopt);
    EXPECT_EQ(session->observedChanges(), changes);
    session->setLastError("x");
    EXPECT_EQ(session->observedChanges(), changes + 1);
}

TEST_F(MachineSessionTest, StatusChangesReachTheAgentServerAsTheStatusAsks) {
    const struct {
        const char* name;
        MachineStatus to;
        std::map<std::string, std::string> messages;
        std::vector<std::string> calls;
        bool terminalPaused;
    } cases[] = {
        {"snapshot releases input only", MachineStatus::takingSnapshot, {}, {"releaseInput"}, false},
        {"pause cancels calls, keeps commands", MachineStatus::paused, {}, {"cancelRunningCalls", "paused"}, true},
        {"stop ends commands with the message", MachineStatus::stopped, {{"stopped", "The VM stopped."}},
         {"cancelRunningCalls", "endRunning:The VM stopped.", "unpaused"}, false},
        {"saving without a message cancels commands", MachineStatus::saving, {},
         {"cancelRunningCalls", "cancelAll", "unpaused"}, false},
    };
    config.isTerminalOnly = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        session->setStatus(MachineStatus::running);
        auto server = std::make_shared<FakeControlServer>();
        server->messages = c.messages;
        session->controlServer = server;
        bool dismissed = false;
        session->agentMask().openPopup([&] { dismissed = true; });
        reports.clear();
        session->setStatus(c.to);
        EXPECT_EQ(server->calls, c.calls);
        EXPECT_EQ(dismissed, c.to != MachineStatus::takingSnapshot);
        EXPECT_EQ(terminal->paused, c.terminalPaused);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, c.to);
        EXPECT_FALSE(reports[0].completed);
    }
}

TEST_F(MachineSessionTest, ProgressReportsOnlyWhileInTransition) {
    auto session = make();
    session->setStatus(MachineStatus::running);
    reports.clear();
    session->setProgress(0.5);
    EXPECT_TRUE(reports.empty());
    session->setStatus(MachineStatus::starting);
    reports.clear();
    session->setProgress(0.25);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].progress, 0.25);
    session->setProgress(0.25);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(MachineSessionTest, OtherChangesThatReport) {
    auto session = make();
    session->setInstallStatus(InstallStatus{"Installing Ubuntu…", 0.1, std::nullopt});
    session->setToolsTakeDrops(true);
    session->setFirstSetup(true);
    EXPECT_EQ(reports.size(), 3u);
    session->setAddresses({"10.0.0.2", std::nullopt, true, false});
    session->setTransfer(FileTransfer{"Copying", 0.5});
    EXPECT_EQ(reports.size(), 3u);
}

TEST_F(MachineSessionTest, TerminalMenuItems) {
    const struct {
        const char* name;
        TerminalSession::Mode mode;
        TerminalSession::Phase phase;
        bool vuzi, maskOn, paused;
        std::set<MachineMenuItem> items;
    } cases[] = {
        {"shows the screen", TerminalSession::Mode::screen, TerminalSession::Phase::connected, true, false, false,
         {MachineMenuItem::showTerminal}},
        {"failed", TerminalSession::Mode::terminal, TerminalSession::Phase::failed, false, false, false,
         {MachineMenuItem::showTerminal}},
        {"agent mask on", TerminalSession::Mode::screen, TerminalSession::Phase::connected, true, true, false, {}},
        {"connecting", TerminalSession::Mode::terminal, TerminalSession::Phase::connecting, true, false, false,
         {MachineMenuItem::copy, MachineMenuItem::selectAll, MachineMenuItem::bigger, MachineMenuItem::smaller,
          MachineMenuItem::actualSize, MachineMenuItem::showScreen}},
        {"connected with vuzi", TerminalSession::Mode::terminal, TerminalSession::Phase::connected, true, false, false,
         {MachineMenuItem::copy, MachineMenuItem::selectAll, MachineMenuItem::bigger, MachineMenuItem::smaller,
          MachineMenuItem::actualSize, MachineMenuItem::showScreen, MachineMenuItem::paste, MachineMenuItem::find,
          MachineMenuItem::clear}},
        {"connected but paused", TerminalSession::Mode::terminal, TerminalSession::Phase::connected, true, false, true,
         {MachineMenuItem::copy, MachineMenuItem::selectAll, MachineMenuItem::bigger, MachineMenuItem::smaller,
          MachineMenuItem::actualSize, MachineMenuItem::showScreen}},
    };
    config.isTerminalOnly = true;
    auto session = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        terminal->mode = c.mode;
        terminal->currentPhase = c.phase;
        terminal->vuzi = c.vuzi;
        terminal->paused = c.paused;
        session->agentMask().setState(c.maskOn ? AgentMaskState::on : AgentMaskState::off);
        EXPECT_EQ(session->terminalMenuItems(), c.items);
    }
}

TEST_F(MachineSessionTest, TerminalItemsAreReportedSortedAndAChangeReportsAgain) {
    config.isTerminalOnly = true;
    auto session = make();
    terminal->currentPhase = TerminalSession::Phase::connected;
    session->setStatus(MachineStatus::running);
    ASSERT_FALSE(reports.empty());
    auto items = reports.back().terminalItems.value();
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    EXPECT_EQ(items.front(), "actualSize");
    reports.clear();
    // Any observed change re-reads the items: the setup starting hides them all.
    session->setSetupNeedsHelp(true);
    EXPECT_TRUE(reports.empty());
    session->setInstallStatus(InstallStatus{"Installing", std::nullopt, std::nullopt});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().terminalItems, std::vector<std::string>{});
}

TEST_F(MachineSessionTest, EffectiveDiskLimit) {
    config.diskLimit = 100;
    auto session = make();
    session->diskLimitWhileEnding = 50;
    EXPECT_EQ(session->effectiveDiskLimit(), 100);
    session->endsPastDiskLimit = true;
    EXPECT_EQ(session->effectiveDiskLimit(), 100);
    session->diskLimitWhileEnding = 300;
    EXPECT_EQ(session->effectiveDiskLimit(), 300);
    session->endsPastDiskLimit = false;
    EXPECT_EQ(session->effectiveDiskLimit(), 100);
}

TEST_F(MachineSessionTest, SnapshotBlockReasonNamesInstallingFirst) {
    config.installation = MachineInstallation{};
    auto session = make();
    session->gpuDevice = std::make_shared<int>(1);
    session->setStatus(MachineStatus::running);
    EXPECT_EQ(session->snapshotBlockReason().value(),
              "\u201CDev Box\u201D is installing its system. Take a snapshot once it's installed.");
    MachineConfig installed = session->config();
    installed.installation.reset();
    session->setConfig(installed);
    EXPECT_NE(session->snapshotBlockReason().value().find("With GPU acceleration"), std::string::npos);
    session->setStatus(MachineStatus::stopped);
    EXPECT_FALSE(session->snapshotBlockReason());
}

TEST_F(MachineSessionTest, SystemTitles) {
    const struct {
        const char* name;
        GuestOS guest;
        std::optional<LinuxDistribution> distribution;
        std::optional<bool> byUser;
        std::string title;
    } cases[] = {
        {"macOS", GuestOS::macOS, std::nullopt, std::nullopt, "macOS 24.04"},
        {"Ubuntu", GuestOS::linux, LinuxDistribution::ubuntu, std::nullopt, "Ubuntu 24.04"},
        {"Pop", GuestOS::linux, LinuxDistribution::popOS, std::nullopt, "Pop!_OS 24.04"},
        {"unnamed", GuestOS::linux, std::nullopt, std::nullopt, "Linux 24.04"},
        {"installed by the user", GuestOS::linux, LinuxDistribution::fedora, true, "24.04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.guest = c.guest;
        base.manifest.distribution = c.distribution;
        base.manifest.isInstalledByUser = c.byUser;
        EXPECT_EQ(make()->systemTitle(), c.title);
    }
}

TEST_F(MachineSessionTest, ReportFormsOfAStoppedMachineWithoutTools) {
    writeWhole(folder / "state.vzvmsave", "");
    auto session = make();
    session->setCanRestart(true);
    MachineReport r = session->report();
    EXPECT_EQ(r.canRestart, true);
    EXPECT_EQ(r.fullScreen, false);
    EXPECT_FALSE(r.ownWindow);
    EXPECT_FALSE(r.terminalReady);
    EXPECT_EQ(r.toolsConnected, false);
    EXPECT_EQ(r.canChangeAgents, false);
    EXPECT_FALSE(r.agentStatus);
    EXPECT_FALSE(r.guestUser);
    EXPECT_EQ(r.canCheckAccount, false);
    EXPECT_EQ(r.agentApprovalNeeded, false);
    EXPECT_FALSE(r.settingUpOffline);
    EXPECT_FALSE(r.settingUp);
    EXPECT_FALSE(r.touchIDRequest);
    EXPECT_FALSE(r.displays);
    EXPECT_FALSE(r.sharedFoldersDrive);
    EXPECT_EQ(r.quitting, false);
    EXPECT_EQ(r.snapshotsRevision, 0);
    session->setStatus(MachineStatus::running);
    EXPECT_FALSE(session->report().canRestart);  // absent, never false
}

TEST_F(MachineSessionTest, ReportOfARunningMachineWithTools) {
    auto session = make();
    session->setStatus(MachineStatus::paused);
    session->setProgress(0.4);
    EXPECT_FALSE(session->report().progress);  // a paused machine has no progress
    session->setStatus(MachineStatus::running);
    auto listener = std::make_shared<FakeListener>();
    session->toolsListener = listener;
    session->toolsFeatures = {"account-check", "agent-register"};
    session->guestUser = GuestToolsUser{"ada", "Ada L"};
    session->agentStatus = CodingAgentStatus{{"claude"}, {}};
    session->setToolsTakeDrops(true);
    UUID request = UUID::random();
    MachineReport r = session->report(request, "It failed.");
    EXPECT_EQ(r.completed, request);
    EXPECT_EQ(r.failure, "It failed.");
    EXPECT_EQ(r.toolsConnected, true);
    EXPECT_EQ(r.canChangeAgents, true);
    EXPECT_EQ(r.canCheckAccount, true);  // Linux: the feature is enough
    EXPECT_EQ(r.guestUser->name, "ada");
    EXPECT_EQ(r.canDrop, true);
    EXPECT_EQ(r.dropsThroughSpice, true);  // no clipboard channel with "drop": through the spice agent
    EXPECT_EQ(r.canReinstallTools, true);
    listener->connected = false;
    r = session->report();
    EXPECT_EQ(r.toolsConnected, false);
    EXPECT_FALSE(r.guestUser);
    EXPECT_FALSE(r.agentStatus);
}

TEST_F(MachineSessionTest, MacAccountCheckNeedsAMatchingAgentKey) {
    config.guest = GuestOS::macOS;
    base.manifest.guest = GuestOS::macOS;
    base.manifest.version = "15.4";
    auto session = make();
    session->setStatus(MachineStatus::running);
    session->toolsListener = std::make_shared<FakeListener>();
    session->toolsFeatures = {"account-check"};
    session->toolsKey = "secret";
    EXPECT_EQ(session->report().canCheckAccount, std::nullopt);
    session->agentKeys[7] = "other";
    EXPECT_EQ(session->report().canCheckAccount, std::nullopt);
    session->agentKeys[8] = "secret";
    EXPECT_EQ(session->report().canCheckAccount, true);
    session->toolsKey = "secret-longer";
    EXPECT_EQ(session->report().canCheckAccount, std::nullopt);
    // Without a privileged connection macOS asks for approval until the tools say it was given.
    EXPECT_EQ(session->report().agentApprovalNeeded, true);
    session->toolsFeatures.insert("agents-approved");
    EXPECT_EQ(session->report().agentApprovalNeeded, false);
}

TEST_F(MachineSessionTest, TerminalOnlyMachineReportsItsOwnWindow) {
    config.isTerminalOnly = true;
    auto session = make();
    EXPECT_EQ(session->report().ownWindow, false);
    EXPECT_EQ(session->report().terminalReady, false);
    auto window = std::make_shared<FakeWindow>();
    window->visible = false;
    window->miniaturized = true;
    window->fullScreen = true;
    session->window = window;
    session->terminalReady = TerminalReady{"ada", true};
    MachineReport r = session->report();
    EXPECT_EQ(r.ownWindow, true);
    EXPECT_EQ(r.fullScreen, true);
    EXPECT_EQ(r.terminalReady, true);
}

TEST_F(MachineSessionTest, RecordedToolsVersion) {
    const struct {
        const char* name;
        std::optional<std::string> marker;
        std::optional<std::string> version;
    } cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"line break", "1.4.2\n", "1.4.2"},
        {"spaces only", "   \n", std::nullopt},
        {"not UTF-8", std::string("1.\xff"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder / "tools-connected");
        if (c.marker) writeWhole(folder / "tools-connected", *c.marker);
        EXPECT_EQ(MachineSession::recordedToolsVersion(folder.path()), c.version);
        EXPECT_EQ(make()->toolsVersion(), c.version);
    }
}

TEST_F(MachineSessionTest, RecordingNothingNewWritesNothing) {
    auto session = make();
    struct stat before {};
    ASSERT_EQ(::stat((folder / "config.json").c_str(), &before), 0);
    std::string text = readWhole(folder / "config.json");
    session->recordSessionHardware(std::nullopt);
    struct stat after {};
    ASSERT_EQ(::stat((folder / "config.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic write would have replaced the file
    EXPECT_EQ(readWhole(folder / "config.json"), text);
}

TEST_F(MachineSessionTest, RecordKeepsWhatTheAppWroteMeanwhile) {
    auto session = make();
    // The app changes a setting and adds a key of a newer version while the machine runs.
    auto json = nlohmann::json::parse(readWhole(folder / "config.json"));
    json["name"] = "Renamed";
    json["futureKey"] = 7;
    writeWhole(folder / "config.json", json.dump());
    MachineHardware hardware(session->config());
    hardware.cpuCount = 4;
    session->recordSessionHardware(hardware);
    EXPECT_EQ(session->config().session->cpuCount, 4);
    EXPECT_EQ(session->config().name, "Dev Box");  // memory keeps its own until a reload
    auto written = nlohmann::json::parse(readWhole(folder / "config.json"));
    EXPECT_EQ(written["name"], "Renamed");
    EXPECT_EQ(written["futureKey"], 7);
    EXPECT_EQ(written["session"]["cpuCount"], 4);
    EXPECT_EQ(written["session"]["macOSBuild"], MachineSession::hostOSBuild());
}

TEST_F(MachineSessionTest, AProvisionedMachineLosesItsSetupPassword) {
    config.account.password = "first-boot";
    auto session = make();  // the password went to the keychain when the file was written
    ASSERT_EQ(keychain->items.count(config.id.string()), 0u);
    keychain->items[config.id.string()] = "first-boot";
    // Still set up with the password in memory: it stays.
    MachineConfig provisioned = session->config();
    provisioned.isProvisioned = true;
    session->setConfig(provisioned);
    session->recordSessionHardware(std::nullopt);
    EXPECT_EQ(keychain->items.count(config.id.string()), 1u);
    EXPECT_EQ(nlohmann::json::parse(readWhole(folder / "config.json"))["isProvisioned"], true);
    // Once memory holds none, the next record takes it away.
    provisioned.account.password.clear();
    session->setConfig(provisioned);
    session->recordSessionHardware(std::nullopt);
    EXPECT_EQ(keychain->items.count(config.id.string()), 0u);
}

TEST_F(MachineSessionTest, ReportAndFinish) {
    const struct {
        const char* name;
        bool hasWindow, visible, quitting, restarting, finishes;
    } cases[] = {
        {"visible window keeps the process", true, true, false, false, false},
        {"hidden window", true, false, false, false, true},
        {"no window", false, false, false, false, true},
        {"quitting", true, true, true, false, true},
        {"restarting to apply", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make();
        if (c.hasWindow) {
            auto window = std::make_shared<FakeWindow>();
            window->visible = c.visible;
            session->window = window;
        }
        session->setQuitting(c.quitting);
        session->isRestartingToApply = c.restarting;
        bool finished = false;
        session->onFinish = [&] { finished = true; };
        reports.clear();
        session->reportAndFinish();
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(finished, c.finishes);
    }
}

}  // namespace
}  // namespace brisel

#include "foundation/tests/FuzzReplay.h"

namespace brisel {
namespace {

TEST(ToolsHello, OnlyPlainVersionsAreKept) {
    const struct {
        std::string line;
        std::optional<std::string> version;
    } cases[] = {
        {"hello 1.4.2", "1.4.2"},
        {"hello 2025.1-beta", "2025.1-beta"},
        {"hello ../../x", std::nullopt},
        {"hello 1.0\r", std::nullopt},
        {"hello " + std::string(33, '1'), std::nullopt},
        {"hello ", std::nullopt},
        {"hullo 1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineSession::helloVersion(c.line), c.version) << c.line;
}

TEST(SessionFuzzInputs, ReplayWithoutCrashing) {
    testing::replayFuzzInputs(BRISEL_SESSION_FUZZ_INPUTS, {{"hello", [](std::span<const uint8_t> bytes) {
                                  (void)MachineSession::helloVersion(
                                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                              }}});
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(GuestLocation, PayloadHasSortedKeysAndAltitudeOnlyWhenKnown) {
    MacLocation place;
    place.latitude = 52.5;
    place.longitude = 13.25;
    place.accuracy = 30;
    auto decoded = [](const std::string& payload) {
        auto bytes = base64Decode(payload);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(decoded(MachineSession::locationPayload(place)), R"({"accuracy":30.0,"lat":52.5,"lon":13.25})");
    place.altitude = 34;
    EXPECT_EQ(decoded(MachineSession::locationPayload(place)), R"({"accuracy":30.0,"alt":34.0,"lat":52.5,"lon":13.25})");
}

TEST_F(MachineSessionTest, LocationIsWantedForLinuxMachinesWithAScreen) {
    const struct {
        GuestOS guest;
        bool terminalOnly, enabled, wanted;
    } cases[] = {{GuestOS::linux, false, true, true},
                 {GuestOS::linux, true, true, false},
                 {GuestOS::linux, false, false, false},
                 {GuestOS::macOS, false, true, false}};
    for (const auto& c : cases) {
        config.guest = c.guest;
        config.isTerminalOnly = c.terminalOnly;
        config.locationEnabled = c.enabled;
        EXPECT_EQ(make()->wantsGuestLocation(), c.wanted);
    }
}

}  // namespace
}  // namespace brisel
