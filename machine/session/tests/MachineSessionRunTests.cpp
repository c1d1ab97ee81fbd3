#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "foundation/tests/TestSupport.h"
#include "machine/session/MachineSession.h"
#include "machine/session/tests/SessionFakes.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlServer;
using testing::FakeListener;
using testing::FakeWindow;
using testing::MemoryKeychain;
using testing::TemporaryFolder;
using testing::readWhole;
using testing::writeWhole;

// The end of a run and the framework's stops, on the virtual clock.
class MachineSessionRunTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    TemporaryFolder folder;
    std::vector<MachineReport> reports;
    MachineConfig config;
    BaseImage base;
    int finishes = 0;

    void SetUp() override {
        KeptPasswords::setStore(std::make_shared<MemoryKeychain>());
        config.id = UUID::random();
        config.name = "Arm Box";
        config.guest = GuestOS::linux;
        base.folder = folder.path();
        base.manifest.guest = GuestOS::linux;
        base.manifest.version = "Custom";
    }
    void TearDown() override { KeptPasswords::setStore(nullptr); }

    std::shared_ptr<MachineSession> make() {
        writeWhole(folder / "config.json", config.encode());
        MachineSession::Parts parts;
        parts.poster = [this](const MachineReport& report) { reports.push_back(report); };
        auto session = MachineSession::make(folder.path(), base, std::move(parts));
        session->onFinish = [this] { ++finishes; };
        return session;
    }

    // A user-installed Linux machine whose installer image is "arm.iso", with a disk of `diskBytes`.
    std::shared_ptr<MachineSession> installingFromISO(off_t diskBytes) {
        base.manifest.isInstalledByUser = true;
        MachineInstallation installation;
        installation.installer = "arm.iso";
        config.installation = installation;
        writeWhole(folder / "arm.iso", "iso");
        int fd = ::open((folder / "disk.asif").c_str(), O_RDWR | O_CREAT, 0644);
        if (diskBytes > 0) EXPECT_EQ(::fallocate(fd, 0, 0, diskBytes), 0);
        ::close(fd);
        return make();
    }
};

TEST_F(MachineSessionRunTest, AnISOThatTurnsOffAtOnceIsNamed) {
    const std::string isoText =
        "\u201CArm Box\u201D turned off at once: its ISO didn't start. Choose a Linux ISO for Arm (arm64 or aarch64).";
    const struct {
        const char* name;
        off_t disk;
        std::chrono::seconds after;
        std::optional<std::string> error;
        std::optional<std::string> lastError;
    } cases[] = {
        {"untouched disk, quick", 0, std::chrono::seconds(5), std::nullopt, isoText},
        {"exactly 64 MiB is untouched", 64 << 20, std::chrono::seconds(5), std::nullopt, isoText},
        {"grown past 64 MiB", (64 << 20) + 4096, std::chrono::seconds(5), std::nullopt, std::nullopt},
        {"after 30 seconds", 0, std::chrono::seconds(30), std::nullopt, std::nullopt},
        {"an error wins", 0, std::chrono::seconds(1), "The guest crashed.", "The guest crashed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "disk.asif");
        auto session = installingFromISO(c.disk);
        session->setStatus(MachineStatus::running);
        int checks = 0;
        session->checkLinuxInstall = [&]() -> dispatch::Task<void> {
            ++checks;
            co_return;
        };
        clock->advance(c.after);
        session->virtualMachineStopped(c.error);
        EXPECT_EQ(session->lastError(), c.lastError);
        EXPECT_EQ(session->status(), MachineStatus::stopped);
        while (dispatch::drainMain()) {}
        EXPECT_EQ(checks, c.disk > (64 << 20) ? 1 : 0);  // only a disk with something on it is checked
        EXPECT_EQ(finishes, 0);  // not the end of the process
    }
}

TEST_F(MachineSessionRunTest, AMachineThatShutsDownEndsItsRunAndTheProcess) {
    MachineConfig withSession = config;
    withSession.session = MachineHardware(config);
    config = withSession;
    auto session = make();
    session->setStatus(MachineStatus::running);
    auto server = std::make_shared<FakeControlServer>();
    UUID job = UUID::random();
    server->ended[job] = "finished";
    session->controlServer = server;
    session->toolsListener = std::make_shared<FakeListener>();
    session->setToolsTakeDrops(true);
    reports.clear();
    session->virtualMachineStopped(std::nullopt);
    EXPECT_EQ(session->status(), MachineStatus::stopped);
    EXPECT_FALSE(session->lastError());
    EXPECT_FALSE(session->config().session);
    EXPECT_FALSE(nlohmann::json::parse(readWhole(folder / "config.json")).contains("session"));
    EXPECT_EQ(finishes, 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, MachineStatus::stopped);
    EXPECT_EQ(reports.back().toolsConnected, false);
    EXPECT_FALSE(session->controlServer);
    EXPECT_EQ(session->endedJobs[job], "finished");
    EXPECT_EQ(server->calls, (std::vector<std::string>{"cancelRunningCalls", "cancelAll", "vmStopped"}));
}

TEST_F(MachineSessionRunTest, AStopDuringALinuxInstallIsTheInstallersToHandle) {
    auto session = make();
    session->setStatus(MachineStatus::running);
    session->setInstallStatus(InstallStatus{"Installing", 0.5, std::nullopt});
    std::vector<std::optional<std::string>> handed;
    session->linuxInstallerStopped = [&](const std::optional<std::string>& error) { handed.push_back(error); };
    session->virtualMachineStopped(std::string("boom"));
    EXPECT_EQ(handed, (std::vector<std::optional<std::string>>{"boom"}));
    EXPECT_EQ(session->status(), MachineStatus::running);
    EXPECT_TRUE(session->installStatus());
}

TEST_F(MachineSessionRunTest, DidStopTwiceChangesNothingTheSecondTime) {
    auto session = make();
    session->setStatus(MachineStatus::running);
    auto server = std::make_shared<FakeControlServer>();
    server->messages["stopped"] = "The VM stopped while the tool ran.";
    session->controlServer = server;
    auto window = std::make_shared<FakeWindow>();
    session->window = window;
    session->setAddresses({"10.0.0.5", std::nullopt, true, false});
    session->didStop();
    EXPECT_EQ(server->calls, (std::vector<std::string>{"cancelRunningCalls", "endRunning:The VM stopped while the tool ran.",
                                                       "vmStopped"}));
    EXPECT_EQ(session->addresses(), SessionAddresses{});
    EXPECT_EQ(session->window, window);  // not quitting: the window stays
    EXPECT_EQ(session->networkChange, 1);
    uint64_t changes = session->observedChanges();
    session->didStop();
    EXPECT_EQ(session->observedChanges(), changes);
    session->setQuitting(true);
    session->didStop();
    EXPECT_FALSE(session->window);
    EXPECT_EQ(window->closes, 1);
}

TEST_F(MachineSessionRunTest, InstallerMustBeAPlainFileName) {
    base.manifest.isInstalledByUser = true;
    const struct {
        std::string installer;
        bool usable;
    } cases[] = {
        {"ubuntu-arm64.iso", true}, {"../../etc/shadow", false}, {"/dev/sda", false},
        {"sub/x.iso", false},       {"..", false},               {".", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installer);
        MachineInstallation installation;
        installation.installer = c.installer;
        config.installation = installation;
        auto session = make();
        EXPECT_EQ(session->installerURL().has_value(), c.usable);
        EXPECT_EQ(session->installerProblem().has_value(), !c.usable);
        if (c.usable) EXPECT_EQ(*session->installerURL(), folder / c.installer);
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

class RefusingKeychain final : public KeptPasswords::Store {
public:
    void write(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) override {
        throw std::runtime_error("The keychain is locked.");
    }
    std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
};

TEST_F(MachineSessionRunTest, GuestNamesAreWrittenBackOnlyWhenPlainAndNew) {
    auto session = make();
    session->saveGuestHostName("dev-box.local");
    EXPECT_EQ(session->config().guestHostName, "dev-box.local");
    EXPECT_EQ(nlohmann::json::parse(readWhole(folder / "config.json"))["guestHostName"], "dev-box.local");
    ASSERT_EQ(reports.size(), 1u);
    session->saveGuestHostName("dev-box.local");  // the same name: nothing written, nothing reported
    EXPECT_EQ(reports.size(), 1u);
    const std::string refused[] = {"", "bad name", "../../x", "a;rm", std::string(254, 'a'), "caf\xc3\xa9"};
    for (const auto& name : refused) {
        session->saveGuestHostName(name);
        EXPECT_EQ(session->config().guestHostName, "dev-box.local") << name;
    }
    session->saveGuestVersion("Ubuntu 24.04.1 LTS");
    EXPECT_EQ(session->config().guestVersion->name, "Ubuntu 24.04.1 LTS");
    EXPECT_EQ(session->config().guestVersion->build, "");
    session->saveGuestVersion("line\nbreak");
    session->saveGuestVersion(std::string(257, 'v'));
    EXPECT_EQ(session->config().guestVersion->name, "Ubuntu 24.04.1 LTS");
}

TEST_F(MachineSessionRunTest, ASettingTheAppSavedMeanwhileSurvivesAGuestWrite) {
    auto session = make();
    auto json = nlohmann::json::parse(readWhole(folder / "config.json"));
    json["name"] = "Renamed by the app";
    writeWhole(folder / "config.json", json.dump());
    session->saveNaturalScrolling(true);
    auto written = nlohmann::json::parse(readWhole(folder / "config.json"));
    EXPECT_EQ(written["name"], "Renamed by the app");
    EXPECT_EQ(written["naturalScrolling"], true);
    EXPECT_EQ(session->config().name, "Renamed by the app");  // reloaded
}

TEST_F(MachineSessionRunTest, AWriteThatFailsIsToldToTheUser) {
    auto session = make();
    KeptPasswords::setStore(std::make_shared<RefusingKeychain>());
    session->updateSettings([](MachineConfig& config) { config.account.password = "secret"; });
    ASSERT_TRUE(session->lastError());
    EXPECT_EQ(*session->lastError(), "The settings couldn't be saved: The keychain is locked.");
    EXPECT_EQ(nlohmann::json::parse(readWhole(folder / "config.json"))["account"]["password"], "");
    EXPECT_FALSE(reports.empty());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The offline setup's watch on the virtual clock, over a disk whose size the test decides.
class OfflineSetupTest : public MachineSessionRunTest {
protected:
    int64_t disk = 1'000'000'000;
    std::shared_ptr<MachineSession> session;

    void SetUp() override {
        MachineSessionRunTest::SetUp();
        session = make();
        session->measureDisk = [this] { return disk; };
        session->setStatus(MachineStatus::running);
        session->setSettingUpOffline(true);
        session->startSetupWatch();
    }
    // One tick: the disk grows by `growth` first.
    void tick(int64_t growth = 0) {
        disk += growth;
        clock->advance(MachineSession::setupTick);
        while (dispatch::drainMain()) {
        }
    }
};

TEST_F(OfflineSetupTest, AQuietDiskConnectsAfterTwelveRunningTicks) {
    for (int i = 0; i < 11; ++i) tick();
    EXPECT_TRUE(session->isSettingUpOffline());
    tick();
    EXPECT_FALSE(session->isSettingUpOffline());
}

TEST_F(OfflineSetupTest, GrowthAtTheThresholdKeepsTheNetworkOff) {
    for (int i = 0; i < 11; ++i) tick(30'000'000 / 4);
    tick(30'000'000 / 4);  // exactly 30,000,000 bytes in the last minute
    EXPECT_TRUE(session->isSettingUpOffline());
    tick(30'000'000 / 4 - 1);  // 29,999,999
    EXPECT_FALSE(session->isSettingUpOffline());
}

TEST_F(OfflineSetupTest, AWritingGuestIsConnectedAfterFifteenMinutes) {
    for (int i = 0; i < 59; ++i) tick(100'000'000);
    EXPECT_TRUE(session->isSettingUpOffline());
    tick(100'000'000);  // 900 s
    EXPECT_FALSE(session->isSettingUpOffline());
}

TEST_F(OfflineSetupTest, APauseStartsTheMeasurementAgain) {
    for (int i = 0; i < 10; ++i) tick();
    session->setStatus(MachineStatus::paused);
    tick();
    session->setStatus(MachineStatus::running);
    for (int i = 0; i < 11; ++i) tick();
    EXPECT_TRUE(session->isSettingUpOffline());
    tick();
    EXPECT_FALSE(session->isSettingUpOffline());
}

TEST_F(OfflineSetupTest, ConnectingByHandEndsTheWatch) {
    session->connectNetwork();
    EXPECT_FALSE(session->setupWatch);
    EXPECT_FALSE(session->isSettingUpOffline());
    tick();
}

}  // namespace
}  // namespace brisel
