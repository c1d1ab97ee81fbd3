#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "foundation/tests/TestSupport.h"
#include "machine/devices/DeviceLog.h"
#include "machine/windows/ProgressWatch.h"
#include "machine/windows/WindowsClipboard.h"
#include "machine/windows/WindowsSession.h"
#include "machine/windows/WindowsSignIn.h"
#include "machine/windows/WindowsWindowController.h"
#include "machine/windows/tests/FakeGuestPort.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "shared/model/KeptPasswords.h"

namespace brisel {
namespace {

using testing::TemporaryFolder;
using testing::writeWhole;
using testing::readWhole;

// The machine's kept password lives in a keychain; tests keep theirs in memory.
class MemoryKeychain final : public KeptPasswords::Store {
public:
    std::map<std::string, std::string> items;
    void write(const std::string&, const std::string& account, const std::string&, const std::string&,
               const std::string& password) override {
        items[account] = password;
    }
    std::optional<std::string> read(const std::string&, const std::string& account) override {
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
};

class WindowsSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TemporaryFolder folder;
    std::vector<MachineReport> reports;
    MachineConfig config;
    BaseImage base;

    void SetUp() override {
        KeptPasswords::setStore(std::make_shared<MemoryKeychain>());
        config.id = UUID::parse("6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F").value();
        config.name = "Windows 11";
        config.guest = GuestOS::windows;
        base.folder = folder.path();
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    void writeConfig() { writeWhole(folder / "config.json", config.encode()); }

    void saveMachine() {
        std::filesystem::create_directories(folder / WindowsSession::savedSessionName);
        writeWhole(folder / WindowsSession::savedSessionName / "machine.plist", "saved");
    }

    std::shared_ptr<WindowsSession> make() {
        return WindowsSession::make(folder.path(), base, [this](const MachineReport& report) { reports.push_back(report); });
    }

    std::shared_ptr<WindowsSession> running() {
        writeConfig();
        auto session = make();
        session->setStatus(MachineStatus::running);
        reports.clear();
        return session;
    }
};

TEST_F(WindowsSessionTest, ConfigurationThatCannotBeReadGivesNoSession) {
    EXPECT_ANY_THROW(make());  // no config.json
    writeWhole(folder / "config.json", "{\"id\": 3");
    EXPECT_ANY_THROW(make());
    writeWhole(folder / "config.json", "{\"name\": \"no id\"}");
    EXPECT_ANY_THROW(make());
    EXPECT_TRUE(reports.empty());
}

TEST_F(WindowsSessionTest, StoppedMachineIsCreatedQuietly) {
    writeConfig();
    writeWhole(folder / WindowsSession::toolsConnectedMarker, "");
    auto session = make();
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_EQ(session->id(), config.id);
    EXPECT_EQ(session->name(), "Windows 11");
    EXPECT_TRUE(session->hasConnectedTools);
    EXPECT_FALSE(session->isActive());
    EXPECT_TRUE(reports.empty());
}

TEST_F(WindowsSessionTest, SavedMachineIsReportedSuspendedWhileCreated) {
    writeConfig();
    saveMachine();
    auto session = make();
    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_FALSE(session->isActive());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MachineStatus::suspended);
    EXPECT_EQ(reports[0].id, config.id);
    EXPECT_FALSE(session->hasConnectedTools);
    // The report survives its own encoding: the app decodes what this process posts.
    EXPECT_EQ(MachineReport::decode(reports[0].encode()), reports[0]);
}

TEST_F(WindowsSessionTest, AStatusChangeReportsOnceAndTheSameStatusNotAtAll) {
    writeConfig();
    auto session = make();
    session->progress = 0.4;
    session->setStatus(MachineStatus::stopped);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(session->progress, 0.4);

    session->setStatus(MachineStatus::starting);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MachineStatus::starting);
    // The change ended the progress before the report went out.
    EXPECT_FALSE(session->progress);
    EXPECT_FALSE(reports[0].progress);
    EXPECT_TRUE(session->isActive());
}

TEST_F(WindowsSessionTest, StatusLabelsEndingAProgress) {
    EXPECT_EQ(WindowsSession::statusLabel(MachineStatus::takingSnapshot), "taking snapshot");
    EXPECT_EQ(WindowsSession::statusLabel(MachineStatus::suspended), "suspended");
    EXPECT_EQ(WindowsSession::statusLabel(MachineStatus::reverting), "reverting");
}

TEST_F(WindowsSessionTest, ProgressIsReportedOnlyWhileSomethingLongRuns) {
    writeConfig();
    auto session = make();
    const std::map<MachineStatus, bool> carries = {
        {MachineStatus::stopped, false},  {MachineStatus::suspended, false}, {MachineStatus::starting, true},
        {MachineStatus::running, false},  {MachineStatus::paused, false},    {MachineStatus::saving, true},
        {MachineStatus::stopping, true},  {MachineStatus::takingSnapshot, true}, {MachineStatus::reverting, true},
    };
    for (const auto& [status, carried] : carries) {
        session->setStatus(status);
        session->progress = 0.25;
        EXPECT_EQ(session->report().progress.has_value(), carried) << rawValue(status);
    }
}

TEST_F(WindowsSessionTest, StoppedAndSuspendedMachinesOfferNothing) {
    writeConfig();
    auto session = make();
    for (auto status : {MachineStatus::stopped, MachineStatus::suspended}) {
        session->setStatus(status);
        auto report = session->report();
        EXPECT_EQ(report.canReinstallTools, false);
        EXPECT_EQ(report.canChangeAgents, false);
        EXPECT_EQ(report.canCheckAccount, false);
        EXPECT_EQ(report.canDrop, false);
        EXPECT_EQ(report.toolsConnected, false);
        EXPECT_FALSE(report.progress);
        // Present in every report, stopped or not.
        EXPECT_TRUE(report.displays);
        EXPECT_FALSE(session->canReclaimSpace());
        EXPECT_FALSE(session->toolsSetup());
    }
}

TEST_F(WindowsSessionTest, ToolsReinstallWithoutConnectedToolsWaitsForTheInstallation) {
    config.installation = MachineInstallation{};
    auto session = running();
    EXPECT_FALSE(session->report().canReinstallTools.value());
    EXPECT_FALSE(session->canReclaimSpace());

    MachineConfig installed = session->config();
    installed.installation.reset();
    session->setConfig(installed);
    EXPECT_TRUE(session->report().canReinstallTools.value());
    EXPECT_TRUE(session->canReclaimSpace());
    session->isReclaimingSpace = true;
    EXPECT_FALSE(session->canReclaimSpace());
}

TEST_F(WindowsSessionTest, CommandCompletionAndFailureGoIntoTheReport) {
    auto session = running();
    auto request = UUID::parse("11111111-2222-4333-8444-555555555555").value();
    session->sendReport(request, std::string("Windows didn't shut down."));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].completed, request);
    EXPECT_EQ(reports[0].failure, "Windows didn't shut down.");
    EXPECT_EQ(reports[0].status, MachineStatus::running);
}

TEST_F(WindowsSessionTest, ToolsSetupFollowsTheImportAndTheConfiguration) {
    struct Case {
        const char* name;
        std::optional<std::string> importedFrom;
        bool toolsConnectedBefore;
        bool reinstallsFromDrive;
        bool hasDrive;
        std::optional<ToolsSetup> expected;
    };
    using K = ToolsSetup::Kind;
    const std::vector<Case> cases = {
        {"Parallels on the drive", "Parallels", false, false, true, ToolsSetup{K::drive, "Parallels Desktop"}},
        {"Parallels needs a restart", "Parallels", false, false, false, ToolsSetup{K::restart, "Parallels Desktop"}},
        {"other source keeps its name", "UTM", false, true, false, ToolsSetup{K::restart, "UTM"}},
        {"connected once: configuration decides", "Parallels", true, true, true, ToolsSetup{K::windowsDrive, {}}},
        {"reinstall after a restart", {}, false, true, false, ToolsSetup{K::windowsRestart, {}}},
        {"nothing to set up", "Parallels", true, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        base.manifest.importedFrom = c.importedFrom;
        config.reinstallsToolsFromDrive = c.reinstallsFromDrive;
        auto session = running();
        session->hasConnectedTools = c.toolsConnectedBefore;
        session->hasToolsDrive = c.hasDrive;
        EXPECT_EQ(session->toolsSetup(), c.expected) << c.name;
    }
}

TEST_F(WindowsSessionTest, SetupMaskCoversOnlyAStartingOrRunningInstallation) {
    auto session = running();
    EXPECT_FALSE(session->setupMask());
    session->installStatus = InstallStatus{"Setting up Windows…", 0.6, std::nullopt};
    EXPECT_EQ(session->setupMask(), (SetupMask{"Setting up Windows…", 0.6, "Windows"}));
    session->setStatus(MachineStatus::starting);
    EXPECT_TRUE(session->setupMask());
    session->setStatus(MachineStatus::paused);
    EXPECT_FALSE(session->setupMask());
    session->setStatus(MachineStatus::running);
    session->isSetupMaskLifted = true;
    EXPECT_FALSE(session->setupMask());
}

TEST_F(WindowsSessionTest, AppsModeOfAStoppedMachineIsTheChosenView) {
    config.view = MachineView::appsOnMac;
    writeConfig();
    auto session = make();
    auto apps = session->report().appsOnMac.value();
    EXPECT_TRUE(apps.on);
    EXPECT_FALSE(apps.showing);
    EXPECT_FALSE(apps.unavailable);
}

TEST_F(WindowsSessionTest, CancelSnapshotWithoutOneDoesNothingAndWithOneSetsTheFlag) {
    auto session = running();
    session->cancelSnapshot();
    session->snapshotWork = std::make_shared<SnapshotWork>();
    session->cancelSnapshot();
    EXPECT_TRUE(session->snapshotWork->isCancelled());
}

// The tools' line channel and the sign-in link follow the status: polling stops while the machine is
// not running, except for a snapshot, which puts the machine back as it was.
TEST_F(WindowsSessionTest, StatusChangesPauseTheToolsAndTheSignInLink) {
    auto session = running();
    FakeGuestPort tools;
    FakeGuestPort provider;
    session->clipboard = WindowsClipboard::make(tools.channel, nullptr, folder.path().string());
    session->signIn = WindowsSignIn::make(provider.channel, [] { return std::optional<std::string>(); });

    session->setStatus(MachineStatus::paused);
    EXPECT_TRUE(session->clipboard->isPollingPaused());
    EXPECT_FALSE(session->signIn->isRunning());

    session->setStatus(MachineStatus::running);
    EXPECT_FALSE(session->clipboard->isPollingPaused());
    EXPECT_TRUE(session->signIn->isRunning());

    session->setStatus(MachineStatus::takingSnapshot);
    EXPECT_FALSE(session->clipboard->isPollingPaused());
    EXPECT_FALSE(session->signIn->isRunning());
    session->clipboard->stop();
    session->signIn->stop();
}

// Tools that said hello and announced their features open what the report offers.
TEST_F(WindowsSessionTest, ConnectedToolsOpenTheFeaturesTheyAnnounce) {
    auto session = running();
    FakeGuestPort tools;
    session->clipboard = WindowsClipboard::make(tools.channel, nullptr, folder.path().string());
    session->agentStatus = CodingAgentStatus{{"claude"}, {}};
    session->sharedFoldersDrive = SharedFoldersDrive{};
    EXPECT_FALSE(session->report().agentStatus);
    EXPECT_FALSE(session->report().sharedFoldersDrive);

    tools.say("hello 0.77");
    tools.say("features drop agent-register");
    ASSERT_TRUE(session->toolsConnected());
    auto report = session->report();
    EXPECT_EQ(report.toolsConnected, true);
    EXPECT_EQ(report.canDrop, true);
    EXPECT_EQ(report.canChangeAgents, true);
    EXPECT_EQ(report.canCheckAccount, false);
    EXPECT_TRUE(report.agentStatus);
    EXPECT_TRUE(report.sharedFoldersDrive);
    // Connected tools without a machine can't be reinstalled: there is no channel to check.
    EXPECT_EQ(report.canReinstallTools, false);

    MachineConfig noDrops = session->config();
    noDrops.dragAndDropEnabled = false;
    session->setConfig(noDrops);
    EXPECT_EQ(session->report().canDrop, false);
    session->clipboard->stop();
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

constexpr std::array<uint8_t, 6> mainMAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr std::array<uint8_t, 6> localMAC{0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};

// Two leases for the main card (the longer one counts) and one for the second card.
constexpr const char* leaseText =
    "{\n\tip_address=192.168.64.7\n\thw_address=1,52:54:0:12:34:56\n\tlease=0x10\n}\n"
    "{\n\tip_address=192.168.64.9\n\thw_address=1,52:54:00:12:34:56\n\tlease=0x20\n}\n"
    "{\n\tip_address=192.168.65.3\n\thw_address=1,52:54:0:ab:cd:ef\n\tlease=0x20\n}\n";

TEST(WindowsSessionAddresses, FoundFromTheWireTheLeasesOrNothing) {
    TemporaryFolder folder;
    writeWhole(folder / "leases", leaseText);
    using Sources = WindowsSession::AddressSources;
    struct Case {
        const char* name;
        Sources sources;
        bool leaseFileExists;
        GuestAddresses expected;
    };
    const std::vector<Case> cases = {
        {"no machine", Sources{true, false, true, "10.0.0.2", mainMAC, false, {}, localMAC}, true, {}},
        {"networking off", Sources{false, true, false, "10.0.0.2", mainMAC, false, {}, localMAC}, true, {}},
        {"shared, address seen", Sources{true, true, false, "10.0.2.15", mainMAC, false, {}, localMAC}, true,
         {"10.0.2.15", {}, true, false}},
        {"shared, nothing seen yet", Sources{true, true, false, {}, mainMAC, false, {}, localMAC}, true,
         {{}, {}, true, false}},
        {"host-only, seen beats the lease", Sources{true, true, true, "192.168.64.50", mainMAC, false, {}, localMAC},
         true, {{}, "192.168.64.50", false, true}},
        {"host-only, from the longest lease", Sources{true, true, true, {}, mainMAC, false, {}, localMAC}, true,
         {{}, "192.168.64.9", false, true}},
        {"host-only, no lease file", Sources{true, true, true, {}, mainMAC, false, {}, localMAC}, false,
         {{}, {}, false, true}},
        {"second card from its lease", Sources{true, true, false, "10.0.2.15", mainMAC, true, {}, localMAC}, true,
         {"10.0.2.15", "192.168.65.3", true, true}},
        {"second card seen", Sources{true, true, false, {}, mainMAC, true, "192.168.65.8", localMAC}, true,
         {{}, "192.168.65.8", true, true}},
    };
    for (const auto& c : cases) {
        auto leases = c.leaseFileExists ? folder / "leases" : folder / "missing";
        EXPECT_EQ(WindowsSession::addressesFrom(c.sources, leases), c.expected) << c.name;
    }
}

TEST_F(WindowsSessionTest, AddressesWithoutAMachineAreEmptyAndReportedOnlyWhenTheyChange) {
    auto session = running();
    session->refreshAddresses(folder / "missing");
    EXPECT_TRUE(reports.empty());

    session->addresses = GuestAddresses{"10.0.2.15", {}, true, false};
    session->refreshAddresses(folder / "missing");
    EXPECT_EQ(session->addresses, GuestAddresses{});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].internetAddress);
    session->refreshAddresses(folder / "missing");
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(WindowsSessionTest, SecondCardWantsTheLocalNetworkOnlyWhenChosenAndNotInstalling) {
    struct Case {
        const char* name;
        bool networkEnabled;
        std::optional<bool> ownLocalNetwork;
        bool installing;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"default on", true, std::nullopt, false, true},
        {"turned off for this machine", true, false, false, false},
        {"networking off", false, true, false, false},
        {"while Windows installs", true, true, true, false},
    };
    for (const auto& c : cases) {
        config.networkEnabled = c.networkEnabled;
        config.ownLocalNetwork = c.ownLocalNetwork;
        config.installation.reset();
        if (c.installing) config.installation = MachineInstallation{};
        auto session = running();
        EXPECT_EQ(session->wantsLocalNetwork(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class WindowsStartTest : public WindowsSessionTest {
protected:
    MachineHardware recorded() {
        MachineHardware hardware;
        hardware.cpuCount = 2;
        hardware.memorySize = uint64_t(4) << 30;
        return hardware;
    }
    void SetUp() override {
        WindowsSessionTest::SetUp();
        config.cpuCount = 6;
        config.memorySize = uint64_t(8) << 30;
    }
};

TEST_F(WindowsStartTest, AFreshBootTakesTheSettingsAndTheToolsDisk) {
    config.session = recorded();
    writeConfig();
    auto session = make();
    auto plan = session->planStart(folder / "first-start.cdr");
    EXPECT_FALSE(plan.restoring);
    EXPECT_FALSE(plan.switchesTo3D);
    EXPECT_EQ(plan.hardware.cpuCount, 6);
    EXPECT_EQ(plan.toolsDisk, folder / "first-start.cdr");

    auto configuration = session->machineConfiguration(plan, "/firmware.fd", std::nullopt);
    EXPECT_EQ(configuration.firmware, "/firmware.fd");
    EXPECT_EQ(configuration.variables, folder / "vars.fd");
    EXPECT_EQ(configuration.disk, folder / "disk.qcow2");
    EXPECT_EQ(configuration.tpmState, folder / "tpm.state");
    EXPECT_EQ(configuration.cpuCount, 6);
    EXPECT_EQ(configuration.memorySize, uint64_t(8) << 30);
    EXPECT_EQ(configuration.usbDisk, folder / "first-start.cdr");
    EXPECT_FALSE(configuration.dvd);
    EXPECT_FALSE(configuration.answersDisk);
    EXPECT_EQ(configuration.networkIdentity, "6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F");
}

TEST_F(WindowsStartTest, ARestoreTakesTheSavedHardwareAndNeverTheToolsDisk) {
    config.session = recorded();
    writeConfig();
    saveMachine();
    writeWhole(folder / WindowsSession::savedSessionName / "switches-to-3d", "");
    auto session = make();
    auto plan = session->planStart(folder / "first-start.cdr");
    EXPECT_TRUE(plan.restoring);
    EXPECT_TRUE(plan.switchesTo3D);
    EXPECT_EQ(plan.hardware, recorded());
    EXPECT_FALSE(plan.toolsDisk);
    EXPECT_EQ(session->machineConfiguration(plan, "/firmware.fd", std::nullopt).cpuCount, 2);
}

TEST_F(WindowsStartTest, ARestoreWithoutRecordedHardwareFallsBackToTheSettings) {
    writeConfig();
    saveMachine();
    auto session = make();
    auto plan = session->planStart(std::nullopt);
    EXPECT_TRUE(plan.restoring);
    EXPECT_FALSE(plan.switchesTo3D);
    EXPECT_EQ(plan.hardware.cpuCount, 6);
}

// A suspended machine whose saved session lost its machine boots fresh, and its 3D marker is ignored.
TEST_F(WindowsStartTest, ASuspendedMachineWithoutASavedMachineBootsFresh) {
    config.session = recorded();
    writeConfig();
    saveMachine();
    auto session = make();
    ASSERT_EQ(session->status(), MachineStatus::suspended);
    std::filesystem::remove(folder / WindowsSession::savedSessionName / "machine.plist");
    writeWhole(folder / WindowsSession::savedSessionName / "switches-to-3d", "");
    auto plan = session->planStart(std::nullopt);
    EXPECT_FALSE(plan.restoring);
    EXPECT_FALSE(plan.switchesTo3D);
    EXPECT_EQ(plan.hardware.cpuCount, 6);
    // A saved machine of a stopped session is not restored either.
    saveMachine();
    session->setStatus(MachineStatus::stopped);
    EXPECT_FALSE(session->planStart(std::nullopt).restoring);
}

TEST_F(WindowsStartTest, AnInstallationBringsItsMediaAlsoToARestore) {
    struct Case {
        const char* name;
        MachineInstallation installation;
        bool restoring;
        std::optional<std::string> dvd;
        std::optional<std::string> usbDisk;
    };
    MachineInstallation onDVD{"download", "windows.iso", true};
    MachineInstallation onUSB{"download", "windows.img", false};
    MachineInstallation copied = onDVD;
    copied.isCopied = true;
    const std::vector<Case> cases = {
        {"DVD", onDVD, false, "windows.iso", {}},
        {"USB disk", onUSB, false, {}, "windows.img"},
        {"copied to the disk already", copied, false, {}, {}},
        {"restoring mid-installation", onDVD, true, "windows.iso", {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder / WindowsSession::savedSessionName);
        config.installation = c.installation;
        writeConfig();
        if (c.restoring) saveMachine();
        auto session = make();
        // An installation's start never gets the tools disk.
        auto plan = session->planStart(folder / "first-start.cdr");
        EXPECT_EQ(plan.restoring, c.restoring) << c.name;
        EXPECT_FALSE(plan.toolsDisk) << c.name;
        auto configuration = session->machineConfiguration(plan, "/firmware.fd", std::nullopt);
        auto in = [&](const std::optional<std::string>& name) {
            return name ? std::optional(folder / *name) : std::nullopt;
        };
        EXPECT_EQ(configuration.dvd, in(c.dvd)) << c.name;
        EXPECT_EQ(configuration.usbDisk, in(c.usbDisk)) << c.name;
        EXPECT_EQ(configuration.answersDisk, folder / "answers.img") << c.name;
    }
}

TEST_F(WindowsStartTest, AnInstallationWhoseInstallerIsNotKnownCannotStart) {
    config.installation = MachineInstallation{"download"};
    writeConfig();
    auto session = make();
    EXPECT_EQ(session->installerMissingMessage(),
              "Brisel is still getting what “Windows 11” installs. It starts by itself once that's there.");
    config.installation->installer = "windows.iso";
    writeConfig();
    EXPECT_FALSE(make()->installerMissingMessage());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class WindowsSettingsTest : public WindowsSessionTest {
protected:
    MachineConfig onDisk() { return MachineConfig::decode(testing::readWhole(folder / "config.json")); }
};

// Written by hand, not in the file encoder's form: any write by the session would change the text.
TEST_F(WindowsSettingsTest, AnUpdateThatChangesNothingWritesNothing) {
    writeConfig();
    auto session = make();
    std::string compact = onDisk().encode();
    compact.erase(std::remove(compact.begin(), compact.end(), '\n'), compact.end());
    writeWhole(folder / "config.json", compact);
    session->clearBitLockerWait();
    session->setReinstallsToolsFromDrive(false);
    EXPECT_EQ(testing::readWhole(folder / "config.json"), compact);
    EXPECT_TRUE(reports.empty());
}

TEST_F(WindowsSettingsTest, AChangeTheAppWroteMeanwhileSurvivesAndIsReloaded) {
    auto session = running();
    MachineConfig byApp = onDisk();
    byApp.name = "Work PC";
    writeWhole(folder / "config.json", byApp.encode());

    session->setSecureBootApplied(true);
    EXPECT_EQ(onDisk().name, "Work PC");
    EXPECT_TRUE(onDisk().secureBootApplied);
    EXPECT_EQ(session->config().name, "Work PC");
    EXPECT_TRUE(session->config().secureBootApplied);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].lastError);
}

TEST_F(WindowsSettingsTest, DisplayRecoveriesAskForTheBasicDisplayAndOneRepair) {
    struct Case {
        int64_t count;
        bool basicDisplay;
        bool repairPending;
    };
    for (const auto& c : std::vector<Case>{{1, false, false}, {2, true, true}, {3, true, false}}) {
        writeConfig();
        auto session = make();
        session->recordDisplayRecovery(c.count);
        auto written = onDisk();
        EXPECT_EQ(written.displayRecoveries, c.count);
        EXPECT_TRUE(written.lastDisplayRecovery);
        EXPECT_EQ(written.basicDisplay, c.basicDisplay) << c.count;
        EXPECT_EQ(written.displayRepairPending, c.repairPending) << c.count;
        EXPECT_EQ(session->config(), written);
    }
}

TEST_F(WindowsSettingsTest, AFileThatCannotBeWrittenIsToldAndNotReloaded) {
    auto session = running();
    // A directory where the configuration lock lives: no write can take the lock, even as root.
    std::filesystem::create_directory(folder / ".config.json.lock");
    std::string before = testing::readWhole(folder / "config.json");
    session->saveGuestHostName(std::string("DESKTOP-1"));
    EXPECT_EQ(testing::readWhole(folder / "config.json"), before);
    EXPECT_FALSE(session->config().guestHostName);
    ASSERT_TRUE(session->lastError);
    EXPECT_EQ(session->lastError->rfind(WindowsSession::settingsNotSavedPrefix, 0), 0u) << *session->lastError;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].lastError, session->lastError);
}

TEST_F(WindowsSettingsTest, AMissingOrBrokenFileMakesUpdatesQuiet) {
    auto session = running();
    for (const char* broken : {"", "{\"id\": 1"}) {
        if (*broken)
            writeWhole(folder / "config.json", broken);
        else
            std::filesystem::remove(folder / "config.json");
        session->saveGuestVersion("Windows 11", "26100");
        session->rememberView(MachineView::appsOnMac);
        session->reloadSettings();
        EXPECT_FALSE(session->lastError);
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(session->config().guestVersion);
    }
}

TEST_F(WindowsSettingsTest, QuietRecordsChangeMemoryAndFileWithoutAReport) {
    auto session = running();
    MachineHardware hardware(session->config());
    session->rememberSessionHardware(hardware);
    EXPECT_EQ(session->config().session, hardware);
    EXPECT_EQ(onDisk().session, hardware);
    session->rememberView(MachineView::appsOnMac);
    EXPECT_EQ(onDisk().view, MachineView::appsOnMac);
    session->rememberSessionHardware(std::nullopt);
    EXPECT_FALSE(onDisk().session);
    EXPECT_TRUE(reports.empty());
}

TEST_F(WindowsSettingsTest, AReloadReportsWhenDropsChangeAndRemeasuresForANewLimit) {
    auto session = running();
    writeWhole(folder / "disk.qcow2", std::string(64 * 1024, 'x'));
    MachineConfig byApp = onDisk();
    byApp.dragAndDropEnabled = false;
    byApp.diskLimit = 1 << 30;
    writeWhole(folder / "config.json", byApp.encode());
    session->reloadSettings();
    EXPECT_FALSE(session->config().dragAndDropEnabled);
    EXPECT_GE(session->diskUsage, 64 * 1024);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].canDrop, false);
    session->reloadSettings();
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class WindowsToolsConnectionTest : public WindowsSessionTest {
protected:
    FakeGuestPort tools;
    std::shared_ptr<WindowsSession> session;

    void SetUp() override {
        WindowsSessionTest::SetUp();
        config.reinstallsToolsFromDrive = true;
        session = running();
        session->clipboard = WindowsClipboard::make(tools.channel, nullptr, folder.path().string());
        session->installToolsHandlers();
    }
    void TearDown() override {
        if (session) session->clipboard->stop();
        WindowsSessionTest::TearDown();
    }
    std::string marker() { return testing::readWhole(folder / WindowsSession::toolsConnectedMarker); }
};

TEST_F(WindowsToolsConnectionTest, AHelloMarksTheBundleAndEndsTheDriveReinstall) {
    session->toolsSetupRequest = 2;
    session->agentConfiguration = CodingAgentConfiguration{"claude", {}};
    tools.say("hello 0.77");
    EXPECT_EQ(marker(), "0.77");
    EXPECT_TRUE(session->hasConnectedTools);
    EXPECT_EQ(session->toolsSetupRequest, 0);
    EXPECT_FALSE(session->agentConfiguration);
    EXPECT_FALSE(session->config().reinstallsToolsFromDrive);
    EXPECT_FALSE(MachineConfig::decode(testing::readWhole(folder / "config.json")).reinstallsToolsFromDrive);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().toolsConnected, true);
}

// The version goes into the bundle, where the app and the next start read it: only a plain version does.
TEST_F(WindowsToolsConnectionTest, OnlyAPlainVersionIsStored) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello", ""},
        {"hello 1.2.3-beta", "1.2.3-beta"},
        {"hello " + std::string(32, '7'), std::string(32, '7')},
        {"hello " + std::string(33, '7'), ""},
        {"hello 0.77;reboot", ""},
        {"hello ../../x", ""},
        {"hello 0.77 beta", ""},
        {"hello 0.7\xc3\xa9", ""},
    };
    for (const auto& [line, stored] : cases) {
        writeWhole(folder / WindowsSession::toolsConnectedMarker, "old");
        tools.say(line);
        EXPECT_EQ(marker(), stored) << line;
    }
}

TEST_F(WindowsToolsConnectionTest, ADisconnectClearsWhatBelongedToTheToolsProcess) {
    tools.say("hello 0.77");
    tools.say("features drop");
    session->clipboard->onAgentStatus(CodingAgentStatus{{"claude"}, {}});
    session->clipboard->onAgentConfiguration(CodingAgentConfiguration{"claude", {"--yes"}});
    session->sharedFoldersDrive = SharedFoldersDrive{};
    EXPECT_TRUE(reports.back().agentStatus);
    EXPECT_TRUE(reports.back().agentConfiguration);

    session->agentResumeArmed = false;
    tools.channel->setPortOpen(false, true);
    dispatch::settle();
    EXPECT_FALSE(session->toolsConnected());
    EXPECT_TRUE(session->agentResumeArmed);
    auto last = reports.back();
    EXPECT_EQ(last.toolsConnected, false);
    EXPECT_FALSE(last.agentStatus);
    EXPECT_FALSE(last.agentConfiguration);
    EXPECT_FALSE(last.sharedFoldersDrive);
    // The marker outlives the connection: it is the trace that the tools ever ran.
    EXPECT_EQ(marker(), "0.77");
    EXPECT_TRUE(session->hasConnectedTools);
}

TEST_F(WindowsToolsConnectionTest, WindowsNameAndVersionAreStoredOnlyWhenTheyChange) {
    session->clipboard->onSystem("Windows 11 Pro", "26100");
    session->clipboard->onHostName("DESKTOP-7");
    EXPECT_EQ(session->config().guestVersion, (GuestVersion{"Windows 11 Pro", "26100"}));
    EXPECT_EQ(session->config().guestHostName, "DESKTOP-7");
    size_t sent = reports.size();
    session->clipboard->onSystem("Windows 11 Pro", "26100");
    session->clipboard->onHostName("DESKTOP-7");
    EXPECT_EQ(reports.size(), sent);
}

TEST_F(WindowsToolsConnectionTest, HandlersDoNothingOnceTheSessionIsGone) {
    auto clipboard = session->clipboard;
    session.reset();
    tools.say("hello 0.80");
    clipboard->onSystem("Windows 11", "1");
    EXPECT_FALSE(std::filesystem::exists(folder / WindowsSession::toolsConnectedMarker));
    EXPECT_TRUE(reports.empty());
    clipboard->stop();
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

using namespace std::chrono_literals;

class WindowsDiskLimitTest : public WindowsSessionTest {
protected:
    std::shared_ptr<WindowsSession> session;
    std::shared_ptr<korvane::VirtualMachine> machine;

    void SetUp() override {
        WindowsSessionTest::SetUp();
        config.diskLimit = 1000;
        session = running();
        // Made, never built: pausing and resuming it only changes the session's side.
        machine = korvane::VirtualMachine::make(korvane::VirtualMachine::Configuration(
            folder / "firmware.fd", folder / "vars.fd", folder / "disk.qcow2", uint64_t(1) << 30, 2, std::nullopt,
            std::nullopt, std::nullopt, std::nullopt, std::nullopt));
        session->virtualMachine = machine;
    }
};

TEST_F(WindowsDiskLimitTest, UsageEqualToTheLimitPausesAndTellsWhy) {
    session->diskUsage = 999;
    session->checkDiskLimit();
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_TRUE(reports.empty());

    session->diskUsage = 1000;
    session->checkDiskLimit();
    EXPECT_EQ(session->status(), MachineStatus::paused);
    ASSERT_TRUE(session->diskLimitError);
    EXPECT_EQ(session->lastError, session->diskLimitError);
    EXPECT_EQ(session->diskLimitError->rfind("This VM reached its disk limit of ", 0), 0u);
    EXPECT_NE(session->diskLimitError->find(". Raise the limit in Settings to continue."), std::string::npos);
    EXPECT_EQ(reports.back().status, MachineStatus::paused);
    EXPECT_EQ(reports.back().lastError, session->diskLimitError);
}

TEST_F(WindowsDiskLimitTest, ARaisedLimitClearsTheMessageButDoesNotResume) {
    session->diskUsage = 1500;
    session->checkDiskLimit();
    ASSERT_EQ(session->status(), MachineStatus::paused);
    writeWhole(folder / "config.json", [&] {
        MachineConfig raised = session->config();
        raised.diskLimit = 2000;
        return raised.encode();
    }());
    session->reloadSettings();
    session->checkDiskLimit();
    EXPECT_FALSE(session->diskLimitError);
    EXPECT_FALSE(session->lastError);
    EXPECT_EQ(session->status(), MachineStatus::paused);
    session->resumeIfPaused();
    EXPECT_EQ(session->status(), MachineStatus::running);
}

TEST_F(WindowsDiskLimitTest, AnotherFailureToldSinceTheLimitStays) {
    session->diskUsage = 1500;
    session->checkDiskLimit();
    session->lastError = "Windows couldn't start: no memory.";
    session->diskUsage = 10;
    session->checkDiskLimit();
    EXPECT_FALSE(session->diskLimitError);
    EXPECT_EQ(session->lastError, "Windows couldn't start: no memory.");
}

// Two stops 30 seconds apart: only the second's grace ends the ending, 90 seconds after it, and a
// machine still running then is paused again.
TEST_F(WindowsDiskLimitTest, OnlyTheNewestEndingsGraceCounts) {
    writeWhole(folder / "disk.qcow2", std::string(64 * 1024, 'x'));  // well past the limit when measured
    session->diskUsage = 1000;
    session->endingPastDiskLimit();
    EXPECT_TRUE(session->endsPastDiskLimit);
    session->checkDiskLimit();
    EXPECT_EQ(session->status(), MachineStatus::running) << "Windows may write while it ends";

    clock->advance(30s);
    dispatch::settle();
    session->endingPastDiskLimit();
    clock->advance(60s);
    dispatch::settle();
    EXPECT_TRUE(session->endsPastDiskLimit) << "the first grace ran out, but a newer ending holds";
    EXPECT_EQ(session->status(), MachineStatus::running);

    clock->advance(30s);
    dispatch::settle();
    EXPECT_FALSE(session->endsPastDiskLimit);
    EXPECT_GE(session->diskUsage, 64 * 1024);
    EXPECT_EQ(session->status(), MachineStatus::paused);
}

TEST_F(WindowsDiskLimitTest, BelowTheLimitOrWithoutAMachineThereIsNoGrace) {
    session->diskUsage = 999;
    session->endingPastDiskLimit();
    EXPECT_FALSE(session->endsPastDiskLimit);
    session->virtualMachine.reset();
    session->diskUsage = 1000;
    session->endingPastDiskLimit();
    EXPECT_FALSE(session->endsPastDiskLimit);
}

// A grace whose machine was replaced belongs to a run that is over.
TEST_F(WindowsDiskLimitTest, AGraceOfAnEndedMachineDoesNothing) {
    session->diskUsage = 1000;
    session->endingPastDiskLimit();
    session->virtualMachine = korvane::VirtualMachine::make(machine->configuration());
    clock->advance(90s);
    dispatch::settle();
    EXPECT_TRUE(session->endsPastDiskLimit);
    EXPECT_EQ(session->status(), MachineStatus::running);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The watch's shows reach `progress`; the status change that ends the operation logs it with the new
// status and clears the progress before the report goes out.
TEST_F(WindowsSessionTest, AStatusChangeEndsTheProgressWatchWithItsLabel) {
    std::vector<std::string> logged;
    auto previous = setDeviceLogSink([&](const std::string& line) { logged.push_back(line); });
    auto session = running();
    session->setStatus(MachineStatus::saving);
    session->progressWatch = ProgressWatch::make(ProgressWatch::Operation::suspend, false, session->progressShower());
    clock->advance(std::chrono::seconds(1));
    dispatch::settle();
    ASSERT_TRUE(session->progress);
    EXPECT_GT(*session->progress, 0);
    EXPECT_EQ(session->report().progress, session->progress);

    session->setStatus(MachineStatus::takingSnapshot);
    EXPECT_FALSE(session->progressWatch);
    EXPECT_FALSE(session->progress);
    EXPECT_FALSE(reports.back().progress);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Progress: suspend took 1.00 s, to taking snapshot, last shown "), std::string::npos)
        << logged[0];
    setDeviceLogSink(previous);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(WindowsEndedJobs, SurviveASavedSession) {
    TemporaryFolder folder;
    auto first = UUID::parse("6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F").value();
    auto second = UUID::parse("11111111-2222-4333-8444-555555555555").value();
    std::map<UUID, std::string> jobs = {{first, "The VM was suspended."}, {second, "Timed out after 30 s."}};
    WindowsSession::saveEndedJobs(jobs, folder.path());
    EXPECT_EQ(WindowsSession::loadEndedJobs(folder.path()), jobs);
    // One compact object keyed by the upper-case id.
    std::string text = testing::readWhole(folder / WindowsSession::endedJobsName);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F\":\"The VM was suspended.\""), std::string::npos);

    // None to save leaves an older file as it was.
    WindowsSession::saveEndedJobs({}, folder.path());
    EXPECT_EQ(testing::readWhole(folder / WindowsSession::endedJobsName), text);
}

TEST(WindowsEndedJobs, ReasonsThatAreNotUTF8StillSave) {
    TemporaryFolder folder;
    auto id = UUID::parse("6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F").value();
    WindowsSession::saveEndedJobs({{id, "exit \xff"}}, folder.path());
    auto loaded = WindowsSession::loadEndedJobs(folder.path());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at(id).rfind("exit ", 0), 0u);
}

TEST(WindowsEndedJobs, MissingOrMalformedFilesGiveNone) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0},
        {"[]", 0},
        {"{\"6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F\": 3}", 0},
        {"{\"6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F\": \"ended\", \"job-7\": \"ended\"}", 1},
        {"{\"6f1d2c4a-9b8e-4c7d-8e2f-1a2b3c4d5e6f\": \"ended\"}", 1},
        {"{\"6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F\": \"ended\"", 0},
    };
    for (const auto& [text, count] : cases)
        EXPECT_EQ(WindowsSession::decodeEndedJobs(text).size(), count) << text;
    TemporaryFolder folder;
    EXPECT_TRUE(WindowsSession::loadEndedJobs(folder.path()).empty());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class WindowsDisplayTest : public WindowsSessionTest {
protected:
    std::vector<std::string> logged;
    std::function<void(const std::string&)> previousSink;
    void SetUp() override {
        WindowsSessionTest::SetUp();
        previousSink = setDeviceLogSink([this](const std::string& line) { logged.push_back(line); });
    }
    void TearDown() override {
        setDeviceLogSink(previousSink);
        WindowsSessionTest::TearDown();
    }
};

// Recoveries within half an hour of the last count as a series: the second moves Windows to the basic
// display with a driver repair, later ones keep the basic display; an old one starts a new series.
TEST_F(WindowsDisplayTest, RecoveriesCountAsASeriesWithinHalfAnHour) {
    using namespace std::chrono_literals;
    struct Case {
        std::optional<std::chrono::minutes> lastAgo;
        int64_t recoveries;
        int64_t count;
        const char* how;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 4, 1, "as it is"},
        {10min, 1, 2, "with its basic display while Brisel Tools repair the driver"},
        {29min, 2, 3, "with its basic display, which it keeps until it's shut down"},
        {31min, 5, 1, "as it is"},
    };
    for (const auto& c : cases) {
        config.displayRecoveries = c.recoveries;
        config.lastDisplayRecovery.reset();
        if (c.lastAgo) config.lastDisplayRecovery = std::chrono::system_clock::now() - *c.lastAgo;
        auto session = running();
        session->startDisplayWatch();
        logged.clear();
        session->recoverDisplay();
        EXPECT_FALSE(session->displayWatch) << "no ticks until the next run starts the watch";
        EXPECT_EQ(session->config().displayRecoveries, c.count);
        EXPECT_EQ(session->config().basicDisplay, c.count > 1);
        EXPECT_EQ(session->config().displayRepairPending, c.count == 2);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], "Display: Windows' display driver draws a screen with no memory behind it (" +
                                 std::to_string(c.count) + " in a row; ); Windows restarts " + c.how);
    }
}

TEST_F(WindowsDisplayTest, TheBasicDisplayIsNotWatchedAndAStoppedMachineCountsNothing) {
    auto session = running();
    session->runsBasicDisplay = true;
    session->startDisplayWatch();
    EXPECT_FALSE(session->displayWatch);

    session->runsBasicDisplay = false;
    session->startDisplayWatch();
    ASSERT_TRUE(session->displayWatch);
    session->displayNothingChecks = 12;
    clock->advance(WindowsSession::displayTick);
    dispatch::settle();
    EXPECT_EQ(session->displayNothingChecks, 0) << "without a machine the display shows something";
    session->displayWatch->cancel();
}

TEST_F(WindowsDisplayTest, NoticeFollowsTheRestartAndTheBasicDisplay) {
    config.basicDisplay = true;
    config.displayRepairPending = true;
    auto session = running();
    EXPECT_FALSE(session->displayNotice()) << "no machine, nothing to explain";
    session->virtualMachine = korvane::VirtualMachine::make(korvane::VirtualMachine::Configuration(
        folder / "firmware.fd", folder / "vars.fd", folder / "disk.qcow2", uint64_t(1) << 30, 2, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_NE(session->displayNotice().value().find("while Brisel repairs it"), std::string::npos);
    session->leaveBasicDisplay();
    EXPECT_FALSE(session->displayNotice());
    session->isRestartingForDisplay = true;
    EXPECT_EQ(session->displayNotice(), "Windows' display showed nothing, so Windows is restarting to fix it.");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(WindowsSessionTest, SnapshotsWaitForTheInstallationAndTheRepairDisplay) {
    struct Case {
        const char* name;
        std::optional<MachineInstallation> installation;
        bool basicDisplay;
        bool can;
        std::optional<std::string> reason;
    };
    MachineInstallation installing{"download", "windows.iso"};
    MachineInstallation settingUp = installing;
    settingUp.isInstalled = true;
    const std::vector<Case> cases = {
        {"ready", std::nullopt, false, true, std::nullopt},
        {"basic display first", settingUp, true, false,
         "“Windows 11” is using a basic display while its display driver is repaired. Take a snapshot once Windows "
         "has restarted with its own."},
        {"finishing set-up", settingUp, false, false,
         "“Windows 11” finishes setting up when it shuts down. Shut it down once, then take a snapshot."},
        {"installing", installing, false, false, "“Windows 11” is installing Windows. Take a snapshot once it's installed."},
    };
    for (const auto& c : cases) {
        config.installation = c.installation;
        config.basicDisplay = c.basicDisplay;
        auto session = running();
        EXPECT_EQ(session->canTakeSnapshot(), c.can) << c.name;
        EXPECT_EQ(session->snapshotBlockReason(), c.reason) << c.name;
    }
    config.installation.reset();
    config.basicDisplay = false;
    auto session = running();
    for (auto status : {MachineStatus::starting, MachineStatus::saving, MachineStatus::stopping,
                        MachineStatus::takingSnapshot, MachineStatus::reverting}) {
        session->setStatus(status);
        EXPECT_FALSE(session->canTakeSnapshot()) << rawValue(status);
        EXPECT_FALSE(session->snapshotBlockReason()) << "busy is not the machine's own reason";
    }
    for (auto status : {MachineStatus::stopped, MachineStatus::suspended, MachineStatus::paused}) {
        session->setStatus(status);
        EXPECT_TRUE(session->canTakeSnapshot()) << rawValue(status);
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class WindowsStoppedSnapshotTest : public WindowsSessionTest {
protected:
    template <class T>
    dispatch::Result<T> run(dispatch::Task<T> task) {
        std::optional<dispatch::Result<T>> outcome;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<T> result) { outcome = result; });
        for (int i = 0; i < 20000 && !outcome; ++i)
            if (!dispatch::drainMain()) ::usleep(100);
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(dispatch::Result<T>(std::make_exception_ptr(std::runtime_error("did not end"))));
    }
    static std::string failureText(const dispatch::Result<MachineSnapshot>& result) {
        try {
            std::rethrow_exception(result.error());
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
    void SetUp() override {
        WindowsSessionTest::SetUp();
        config.guest = GuestOS::windows;
        writeConfig();
        writeWhole(folder / "disk.qcow2", std::string(256 * 1024, 'd'));
        writeWhole(folder / "vars.fd", std::string(4096, 'v'));
    }
};

TEST_F(WindowsStoppedSnapshotTest, ASuspendedMachinesSnapshotHoldsItsFilesAndSavedSession) {
    saveMachine();
    auto session = make();
    reports.clear();
    auto result = run(session->takeSnapshotOfStoppedMachine("Before update", AgentCall{"token", "7"}));
    ASSERT_TRUE(result.succeeded()) << failureText(result);
    const MachineSnapshot& snapshot = result.value();
    EXPECT_EQ(snapshot.name, "Before update");
    EXPECT_TRUE(snapshot.hasSession);
    EXPECT_EQ(snapshot.call, (AgentCall{"token", "7"}));
    EXPECT_EQ(testing::readWhole(snapshot.folder / "disk.qcow2"), testing::readWhole(folder / "disk.qcow2"));
    EXPECT_TRUE(std::filesystem::exists(snapshot.folder / WindowsSession::savedSessionName / "machine.plist"));

    EXPECT_EQ(session->status(), MachineStatus::suspended);
    EXPECT_FALSE(session->snapshotWork);
    EXPECT_FALSE(session->progress);
    EXPECT_EQ(session->snapshotsRevision, 1);
    ASSERT_EQ(session->snapshots().size(), 1u);
    // The app sees the snapshot being taken, the machine back, and the new revision.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].status, MachineStatus::takingSnapshot);
    EXPECT_EQ(reports[1].status, MachineStatus::suspended);
    EXPECT_EQ(reports[2].snapshotsRevision, 1);
}

TEST_F(WindowsStoppedSnapshotTest, ABusyMachineIsRefused) {
    auto session = make();
    session->snapshotWork = std::make_shared<SnapshotWork>();
    EXPECT_EQ(failureText(run(session->takeSnapshotOfStoppedMachine("x", std::nullopt))),
              "“Windows 11” is busy. Try again in a moment.");
    session->snapshotWork.reset();
    session->setStatus(MachineStatus::reverting);
    EXPECT_EQ(failureText(run(session->takeSnapshotOfStoppedMachine("x", std::nullopt))),
              "“Windows 11” is busy. Try again in a moment.");
    EXPECT_EQ(session->status(), MachineStatus::reverting);
    EXPECT_TRUE(MachineSnapshots::list(folder.path()).empty());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class FakeWindow final : public WindowsWindowController {
public:
    bool visible = true;
    bool fullScreen = false;
    std::vector<std::string> calls;
    bool isVisible() const override { return visible; }
    bool isFullScreen() const override { return fullScreen; }
    void orderOut() override {
        visible = false;
        calls.push_back("order out");
    }
    void show(bool activate) override {
        visible = true;
        calls.push_back(activate ? "show, activating" : "show");
    }
};

TEST_F(WindowsSessionTest, AStoppedMachineEndsTheProcessOnlyWithoutItsWindow) {
    struct Case {
        const char* name;
        bool hasWindow;
        bool visible;
        bool quitting;
        bool restartingToApply;
        bool finishes;
    };
    const std::vector<Case> cases = {
        {"no window", false, false, false, false, true},
        {"window shown", true, true, false, false, false},
        {"window hidden", true, false, false, false, true},
        {"quitting with the window shown", true, true, true, false, true},
        {"restarting to apply", false, false, true, true, false},
    };
    for (const auto& c : cases) {
        writeConfig();
        auto session = make();
        int finished = 0;
        session->onFinish = [&] { ++finished; };
        if (c.hasWindow) {
            auto window = std::make_shared<FakeWindow>();
            window->visible = c.visible;
            session->window = window;
        }
        session->isQuitting = c.quitting;
        session->isRestartingToApply = c.restartingToApply;
        reports.clear();
        session->finishUnlessShown();
        EXPECT_EQ(finished, c.finishes ? 1 : 0) << c.name;
        EXPECT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports.back().quitting, c.quitting) << c.name;
    }
}

TEST_F(WindowsSessionTest, ACancelledQuitBringsTheWindowBackWithoutActivating) {
    auto session = running();
    auto window = std::make_shared<FakeWindow>();
    window->fullScreen = true;
    session->window = window;
    EXPECT_EQ(session->report().fullScreen, true);
    session->beginQuit();
    EXPECT_TRUE(session->isQuitting);
    EXPECT_FALSE(window->visible);
    session->virtualMachine = korvane::VirtualMachine::make(korvane::VirtualMachine::Configuration(
        folder / "firmware.fd", folder / "vars.fd", folder / "disk.qcow2", uint64_t(1) << 30, 2, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    std::string sent;
    session->virtualMachine->agent()->bind([&](std::vector<uint8_t> bytes) { sent.append(bytes.begin(), bytes.end()); });
    session->isOn2DForQuit = true;
    session->cancelQuit();
    EXPECT_FALSE(session->isQuitting);
    EXPECT_FALSE(session->isOn2DForQuit);
    EXPECT_EQ(sent, "gpu 3d\n") << "Windows goes back to its 3D driver";
    EXPECT_EQ(window->calls, (std::vector<std::string>{"order out", "show"}));
    sent.clear();
    session->cancelQuit();
    EXPECT_EQ(sent, "");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(WindowsSavedSession, TheSessionsFilesGoBesideTheSavedMachine) {
    TemporaryFolder folder;
    auto id = UUID::parse("6F1D2C4A-9B8E-4C7D-8E2F-1A2B3C4D5E6F").value();
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2};
    std::string offer = "files 7 2 4096\nhost 12";
    WindowsSession::writeSavedSessionFiles(folder.path(), png, true, offer, {{id, "The VM was suspended."}});
    EXPECT_EQ(testing::readWhole(folder / "screen.png"), std::string(png.begin(), png.end()));
    EXPECT_TRUE(std::filesystem::exists(folder / "switches-to-3d"));
    EXPECT_EQ(WindowsSession::savedClipboardOffer(folder.path()), offer);
    EXPECT_EQ(WindowsSession::loadEndedJobs(folder.path()).size(), 1u);
}

TEST(WindowsSavedSession, WhatWasNotThereIsNotWritten) {
    TemporaryFolder folder;
    WindowsSession::writeSavedSessionFiles(folder.path(), std::nullopt, false, std::nullopt, {});
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_FALSE(WindowsSession::savedClipboardOffer(folder.path()));
    // A folder that is gone: nothing is written and nothing fails.
    WindowsSession::writeSavedSessionFiles(folder / "gone", std::vector<uint8_t>{1}, true, std::string("x"), {});
    EXPECT_FALSE(std::filesystem::exists(folder / "gone"));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST_F(WindowsSessionTest, AFailedStartGoesBackToWhatWaitsAndTellsWhy) {
    for (bool saved : {false, true}) {
        std::filesystem::remove_all(folder / WindowsSession::savedSessionName);
        writeConfig();
        if (saved) saveMachine();
        auto session = make();
        int finished = 0;
        session->onFinish = [&] { ++finished; };
        session->setStatus(MachineStatus::starting);
        reports.clear();
        session->failStart("Windows couldn't start: no memory.");
        EXPECT_EQ(session->status(), saved ? MachineStatus::suspended : MachineStatus::stopped);
        EXPECT_EQ(session->lastError, "Windows couldn't start: no memory.");
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().lastError, "Windows couldn't start: no memory.");
        EXPECT_EQ(finished, 1) << "no window shows the machine";
    }
}

// In the apps view a start that ends early shows its message in the machine window, unless the user
// or an agent started it in the background or the window can't help.
TEST_F(WindowsSessionTest, AppsViewShowsTheWindowForAFailedStart) {
    struct Case {
        const char* name;
        MachineView view;
        bool background;
        bool toolsConnected;
        int agentCommands;
        bool shows;
    };
    const std::vector<Case> cases = {
        {"apps view", MachineView::appsOnMac, false, true, 0, true},
        {"window view", MachineView::window, false, true, 0, false},
        {"in the background", MachineView::appsOnMac, true, true, 0, false},
        {"tools never connected", MachineView::appsOnMac, false, false, 0, false},
        {"an agent drives", MachineView::appsOnMac, false, true, 1, false},
    };
    for (const auto& c : cases) {
        config.view = c.view;
        writeConfig();
        auto session = make();
        auto window = std::make_shared<FakeWindow>();
        window->visible = false;
        session->window = window;
        session->inBackground = c.background;
        session->hasConnectedTools = c.toolsConnected;
        session->agentCommands = c.agentCommands;
        int finished = 0;
        session->onFinish = [&] { ++finished; };
        session->failStart("Windows couldn't start.");
        EXPECT_EQ(window->visible, c.shows) << c.name;
        EXPECT_EQ(finished, c.shows ? 0 : 1) << c.name;
    }
}


// A run's end lets go of everything the run made; only a suspend keeps the hardware its saved session
// was made with, since the restore must get the same machine back.
TEST_F(WindowsSessionTest, TearDownReleasesTheRunAndKeepsTheSavedHardwareOnlyAfterASuspend) {
    for (bool afterSuspend : {false, true}) {
        SCOPED_TRACE(afterSuspend ? "after a suspend" : "after a shutdown");
        config.session = MachineHardware(config);
        auto session = running();
        FakeGuestPort tools;
        FakeGuestPort provider;
        session->clipboard = WindowsClipboard::make(tools.channel, nullptr, folder.path().string());
        session->signIn = WindowsSignIn::make(provider.channel, [] { return std::optional<std::string>(); });
        auto clipboard = session->clipboard;
        auto signIn = session->signIn;
        tools.say("hello 0.77");
        session->sharedFoldersDrive = SharedFoldersDrive{};
        session->agentConfiguration = CodingAgentConfiguration{};
        session->addresses = GuestAddresses{"10.0.2.15", {}, true, false};
        session->endsPastDiskLimit = true;
        session->gameHoldsMouse = true;
        session->setupNeedsHelp = true;
        session->installStatus = InstallStatus{};
        session->startDisplayWatch();
        writeWhole(folder / "first-start.cdr", "cdr");
        writeWhole(folder / "disk.qcow2", std::string(1 << 16, 'x'));
        int64_t change = session->networkChange;

        session->tearDown(afterSuspend);

        EXPECT_FALSE(session->isTearingDown);
        EXPECT_FALSE(session->clipboard);
        EXPECT_FALSE(session->signIn);
        EXPECT_FALSE(signIn->isRunning());
        EXPECT_FALSE(session->toolsConnected());
        EXPECT_FALSE(session->sharedFoldersDrive);
        EXPECT_FALSE(session->agentConfiguration);
        EXPECT_EQ(session->addresses, GuestAddresses{});
        EXPECT_FALSE(session->endsPastDiskLimit);
        EXPECT_FALSE(session->gameHoldsMouse);
        EXPECT_FALSE(session->setupNeedsHelp);
        EXPECT_FALSE(session->installStatus);
        EXPECT_FALSE(session->displayWatch);
        EXPECT_FALSE(session->virtualMachine);
        EXPECT_EQ(session->networkChange, change + 1);
        EXPECT_FALSE(std::filesystem::exists(folder / "first-start.cdr"));
        EXPECT_GT(session->diskUsage, 0);
        EXPECT_EQ(session->config().session.has_value(), afterSuspend);
        EXPECT_EQ(MachineConfig::decode(readWhole(folder / "config.json")).session.has_value(), afterSuspend);

        // The stopped tools channel asks the guest nothing more.
        tools.heard(true);
        clock->advance(std::chrono::seconds(10));
        dispatch::settle();
        EXPECT_EQ(tools.polls(), 0);
    }
}

// The window goes with the run only when the process quits; otherwise it stays on the stopped machine.
TEST_F(WindowsSessionTest, TearDownClosesTheWindowOnlyWhileQuitting) {
    for (bool quitting : {false, true}) {
        auto session = running();
        auto window = std::make_shared<FakeWindow>();
        session->window = window;
        session->isQuitting = quitting;
        session->tearDown(false);
        EXPECT_EQ(session->window != nullptr, !quitting);
        EXPECT_EQ(window->visible, !quitting);
    }
}

// A saved session no longer needed is out of the way at once, so the next save can use the name, and
// its files are deleted shortly after.
TEST_F(WindowsSessionTest, ADiscardedSavedSessionIsMovedAsideAndDeleted) {
    // The machine folder sits alone in the test's folder, where the moved session shows.
    auto machine = folder / "Windows 11.brisel";
    std::filesystem::create_directories(machine / WindowsSession::savedSessionName);
    writeWhole(machine / WindowsSession::savedSessionName / "machine.plist", "saved");
    writeWhole(machine / "config.json", config.encode());
    auto session = WindowsSession::make(machine, base, [](const MachineReport&) {});
    ASSERT_EQ(session->status(), MachineStatus::suspended);

    session->discardSavedSession();
    EXPECT_FALSE(std::filesystem::exists(machine / WindowsSession::savedSessionName));
    auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path() != machine) names.push_back(entry.path().filename().string());
        return names;
    };
    for (int i = 0; i < 500 && !others().empty(); ++i) usleep(10000);
    EXPECT_EQ(others(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(machine / "config.json"));
}

}  // namespace
}  // namespace brisel
