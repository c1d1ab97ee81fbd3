#include "platform/updater/Updater.h"

#include "platform/dispatch/VirtualClock.h"
#include "platform/http/Client.h"
#include "platform/http/tests/TestServer.h"
#include "platform/updater/BundleInstaller.h"
#include "platform/updater/tests/UpdateFixtures.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace updater {
namespace {

namespace fs = std::filesystem;
using http::testing::TestServer;

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers every question as scripted and writes down each step.
class RecordingDriver final : public UserDriver {
public:
    void checkStarted(std::function<void()>) override { events.push_back("checking"); }
    void updateFound(const UpdateItem& item, UpdateState state, std::function<void(Choice)> reply) override {
        events.push_back("found " + item.version + (state.stage == UpdateState::Stage::installing ? " (installing)" : ""));
        reply(foundChoice);
    }
    void noUpdateFound(const UpdaterError& error, std::function<void()> acknowledge) override {
        events.push_back("not found: " + error.description);
        acknowledge();
    }
    void failed(const UpdaterError& error, std::function<void()> acknowledge) override {
        events.push_back("error: " + error.description);
        acknowledge();
    }
    void downloadStarted(std::function<void()>) override { events.push_back("download"); }
    void expectedContentLength(uint64_t bytes) override { expected = bytes; }
    void dataReceived(uint64_t bytes) override { received += bytes; }
    void extractionStarted() override { events.push_back("extracting"); }
    void extractionProgress(double fraction) override { events.push_back("extracted " + std::to_string(int(fraction * 100))); }
    void readyToInstall(std::function<void(Choice)> reply) override {
        events.push_back("ready");
        if (installWhenReady) reply(Choice::install);
    }
    void installing(bool terminated, std::function<void()>) override {
        events.push_back(terminated ? "installing, app quits" : "installing, app stays");
    }
    void showInFocus() override { events.push_back("focus"); }
    void dismissInstallation() override { events.push_back("dismissed"); }

    std::vector<std::string> events;
    Choice foundChoice = Choice::install;
    bool installWhenReady = true;
    uint64_t expected = 0, received = 0;
};

class RecordingDelegate final : public Delegate {
public:
    std::string feedURL() override { return feed; }
    bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override {
        readyVersion = item.version;
        install = std::move(installNow);
        return true;
    }
    std::string feed;
    std::string readyVersion;
    std::function<void()> install;
};

class UpdaterFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Each test is its own process and tests run side by side: every path is the process's own.
        root = fs::path(::testing::TempDir()) / ("updater-framework-" + std::to_string(::getpid())) / info->name();
        fs::remove_all(root);
        bundle = root / "Applications" / "Brisel.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "MacOS" / "Brisel") << "old";
        http::Client::shared().setSettings({server.caFile()});
        delegate.feed = server.url("apps/version.xml");
        // The app's process, for the installer to wait on.
        char sleep[] = "sleep", forever[] = "1000";
        char* argv[] = {sleep, forever, nullptr};
        ASSERT_EQ(::posix_spawnp(&app, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    void TearDown() override {
        if (app > 0) {
            ::kill(app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
        fs::remove_all(root.parent_path());
        fs::remove_all(fs::path(::testing::TempDir()) / ("updater-framework-key-" + std::to_string(::getpid())));
    }
    // Publishes an update whose executable writes a mark when it runs.
    void publish(int64_t build, std::vector<uint8_t> archive, const std::vector<uint8_t>* signedBytes = nullptr) {
        fs::path file = root / "release.tar";
        fs::create_directories(root);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>((signedBytes ? *signedBytes : archive).data()),
                   std::streamsize((signedBytes ? *signedBytes : archive).size()));
        auto signature = signer.sign(file);
        server.writeFile("Brisel-" + std::to_string(build) + ".tar", std::string(archive.begin(), archive.end()));
        size_t length = signedBytes ? signedBytes->size() : archive.size();
        server.writeFile("apps/version.xml", fixtures::feedOf("2.0", build, server.url("Brisel-" + std::to_string(build) + ".tar"),
                                                               length, signature));
    }
    std::unique_ptr<Updater> makeUpdater() {
        Host host;
        host.bundle = bundle;
        host.version = "1.0";
        host.build = 100;
        host.publicKey = signer.publicKey;
        host.installer = BRISEL_UPDATE_INSTALLER;
        host.appProcess = app;
        host.terminate = [this] {
            terminateAsked = true;
            return true;
        };
        auto updater = std::make_unique<Updater>(host, driver, delegate);
        updater->start();
        return updater;
    }
    void runUntilIdle(Updater& updater) {
        for (int i = 0; i < 2000; ++i) {
            dispatch::settle();
            if (!updater.sessionInProgress()) return;
            usleep(5000);
        }
        FAIL() << "the update session never ended";
    }
    // Ends the app's process and waits for the installer to do its work.
    bool appQuitsAndInstallerSwaps(const std::string& newContent) {
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        app = -1;
        for (int i = 0; i < 400; ++i) {
            // Swapped in, and the old bundle (left at the staged name by the swap) removed.
            if (readText(bundle / "Contents" / "MacOS" / "Brisel").find(newContent) != std::string::npos &&
                !fs::exists(stagedPath(bundle))) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    TestServer server{TestServer::Scheme::https};
    fs::path root, bundle;
    fixtures::Signer signer{fs::path(::testing::TempDir()) / ("updater-framework-key-" + std::to_string(::getpid()))};
    RecordingDriver driver;
    RecordingDelegate delegate;
    pid_t app = -1;
    bool terminateAsked = false;
};

TEST_F(UpdaterFrameworkTest, AUserCheckDownloadsVerifiesSwapsAndRelaunches) {
    fs::path mark = root / "relaunched";
    publish(200, fixtures::appArchive("echo \"$0\" > '" + mark.string() + "'"));
    auto updater = makeUpdater();
    updater->checkForUpdates();
    runUntilIdle(*updater);
    std::vector<std::string> expected = {"checking", "found 2.0", "download", "extracting", "extracted 100", "ready",
                                         "installing, app quits"};
    EXPECT_EQ(driver.events, expected);
    EXPECT_GT(driver.received, 0u);
    EXPECT_EQ(driver.received, driver.expected);
    EXPECT_TRUE(terminateAsked);
    EXPECT_EQ(readText(bundle / "Contents" / "MacOS" / "Brisel"), "old") << "nothing is swapped while the app runs";
    ASSERT_TRUE(appQuitsAndInstallerSwaps("relaunched"));
    for (int i = 0; i < 400 && !fs::exists(mark); ++i) usleep(10000);
    EXPECT_EQ(readText(mark), (bundle / "Contents" / "MacOS" / "Brisel").string() + "\n");
    EXPECT_FALSE(fs::exists(stagedPath(bundle)));
}

TEST_F(UpdaterFrameworkTest, FaultyUpdatesAreRefusedAndTheBundleStays) {
    const auto good = fixtures::appArchive("true");
    auto truncated = good;
    truncated.resize(good.size() / 2);
    const auto escaping = fixtures::tarOf({{"Brisel.app/", AE_IFDIR, ""}, {"Brisel.app/../evil", AE_IFREG, "x"}});
    auto forged = good;
    const struct {
        const char* name;
        int64_t build;
        std::vector<uint8_t> served;
        std::optional<std::vector<uint8_t>> signedBytes;
        std::string event;
    } cases[] = {
        {"bad signature", 200, forged, fixtures::appArchive("other"), "error: The update isn't signed by Brisel's maker."},
        {"not newer", 100, good, std::nullopt, "not found: You're up to date!"},
        {"../ entry", 200, escaping, std::nullopt, "error: "},
        {"truncated body", 200, truncated, good, "error: The update's download is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.events.clear();
        publish(c.build, c.served, c.signedBytes ? &*c.signedBytes : nullptr);
        auto updater = makeUpdater();
        updater->checkForUpdates();
        runUntilIdle(*updater);
        ASSERT_GE(driver.events.size(), 2u);
        EXPECT_EQ(driver.events[driver.events.size() - 2].rfind(c.event, 0), 0u) << driver.events[driver.events.size() - 2];
        EXPECT_EQ(driver.events.back(), "dismissed");
        EXPECT_EQ(readText(bundle / "Contents" / "MacOS" / "Brisel"), "old");
        EXPECT_FALSE(fs::exists(stagedPath(bundle)));
        EXPECT_FALSE(fs::exists(bundle.parent_path() / "evil"));
        updater->applicationWillTerminate();
        EXPECT_FALSE(terminateAsked);
    }
}

TEST_F(UpdaterFrameworkTest, ABackgroundDownloadWaitsForTheQuitAndShowsNothing) {
    publish(300, fixtures::appArchive("echo new"));
    auto updater = makeUpdater();
    updater->setAutomaticallyDownloads(true);
    updater->checkForUpdatesInBackground();
    runUntilIdle(*updater);
    EXPECT_TRUE(driver.events.empty());
    EXPECT_EQ(delegate.readyVersion, "2.0");
    EXPECT_TRUE(fs::exists(stagedPath(bundle)));
    updater->applicationWillTerminate();
    EXPECT_FALSE(terminateAsked);
    ASSERT_TRUE(appQuitsAndInstallerSwaps("echo new"));
    EXPECT_FALSE(fs::exists(stagedPath(bundle)));
}

TEST_F(UpdaterFrameworkTest, DeclinedUpdatesDownloadNothing) {
    publish(200, fixtures::appArchive("true"));
    driver.foundChoice = Choice::dismiss;
    auto updater = makeUpdater();
    updater->checkForUpdates();
    runUntilIdle(*updater);
    EXPECT_EQ(driver.events, (std::vector<std::string>{"checking", "found 2.0", "dismissed"}));
    EXPECT_EQ(driver.received, 0u);
    EXPECT_FALSE(fs::exists(stagedPath(bundle)));
}

TEST_F(UpdaterFrameworkTest, WithoutAKeyOrInstallerTheUpdaterDoesNotStart) {
    Host host;
    host.bundle = bundle;
    host.installer = BRISEL_UPDATE_INSTALLER;
    Updater unsigned_(host, driver, delegate);
    EXPECT_THROW(unsigned_.start(), UpdateError);
    host.publicKey = signer.publicKey;
    host.installer = root / "missing";
    Updater noInstaller(host, driver, delegate);
    EXPECT_THROW(noInstaller.start(), UpdateError);
    EXPECT_FALSE(noInstaller.canCheckForUpdates());
}

}  // namespace
}  // namespace updater
