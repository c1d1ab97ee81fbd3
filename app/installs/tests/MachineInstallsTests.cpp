#include "app/installs/MachineInstalls.h"

#include "app/installs/tests/InstallRunFixture.h"
#include "app/library/MachineLocation.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/ReleaseChecksums.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/http/tests/TestServer.h"
#include "platform/workspace/Volumes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class MachineInstallsTest : public testing::InstallRunFixture {
protected:
    void SetUp() override {
        InstallRunFixture::SetUp();
        installOptions.mounts = [this] { return mounts; };
        installOptions.volumeUUID = [](const workspace::Mount& mount) { return std::optional<std::string>(mount.source); };
        attachInstalls();
    }
    std::shared_ptr<Machine> addPending(const std::string& name, const std::string& source, bool stopped = false) {
        MachineConfig c = config(name, int(store->machines().size()));
        c.installation = MachineInstallation{source};
        if (stopped) c.installation->isStopped = true;
        auto machine = std::make_shared<Machine>(makeBundle(c), c);
        store->add({machine});
        return machine;
    }
    std::optional<MachineInstallation> recordOnDisk(const Machine& machine) {
        return MachineConfig::decode(readFile(machine.folder() / "config.json")).installation;
    }

    std::vector<workspace::Mount> mounts;
};

TEST_F(MachineInstallsTest, AKeptLinuxImageBecomesAPreparedBundleThatStarts) {
    keepUbuntu("Ubuntu 26.04.1");
    auto machine = addPending("Dev Box", "Ubuntu 26.04.1");
    machine->setLastError("an earlier failure");
    run(store->start(machine));  // a pending install starts through the run
    ASSERT_FALSE(machine->lastError()) << *machine->lastError();
    EXPECT_FALSE(machine->preparation());
    EXPECT_FALSE(machine->isGettingFile());
    EXPECT_FALSE(machine->installRun);
    auto written = recordOnDisk(*machine);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->installer, "install.iso");
    struct stat disk {};
    ASSERT_EQ(::stat((machine->folder() / "disk.asif").c_str(), &disk), 0);
    EXPECT_LT(disk.st_blocks * 512, 1 << 20) << "the disk is sparse";
    EXPECT_TRUE(fs::exists(machine->folder() / "answers.img"));
    EXPECT_NE(launches().find("--machine " + machine->folder().string()), std::string::npos);
    // With its installer recorded the run leaves the machine alone.
    auto before = machine->config();
    run(installs->install(machine));
    EXPECT_EQ(machine->config().installation, before.installation);
}

TEST_F(MachineInstallsTest, AFailureIsShownAndOnlyDownloadsAreRetried) {
    auto gone = addPending("Gone", "No Such Image");
    run(installs->install(gone));
    EXPECT_EQ(gone->lastError(), "The Base OS this VM installs from is gone. Make the VM again, with another one.");
    EXPECT_TRUE(gone->failedGettingFile());
    EXPECT_FALSE(gone->preparation());
    EXPECT_FALSE(gone->installRun);
    EXPECT_FALSE(isInstallRetryable(*gone)) << "kept base systems are never retried";
    EXPECT_FALSE(installs->canRetryInstall(*gone));
    auto download = addPending("Fedora", OSImageSource::download(Download::fedora43).key());
    download->setFailedGettingFile(true);
    EXPECT_TRUE(isInstallRetryable(*download));
    EXPECT_TRUE(installs->canRetryInstall(*download));
    download->setPreparation(InstallStatus{"Getting ready…", std::nullopt, std::nullopt});
    EXPECT_FALSE(isInstallRetryable(*download)) << "a run owns it";
}

TEST_F(MachineInstallsTest, StoppingADownloadKeepsItForARetryAndTheLoadSkipsIt) {
    auto machine = addPending("Fedora", OSImageSource::download(Download::fedora43).key());
    // The run is getting the image.
    machine->installRun = UUID::random();
    machine->setPreparation(InstallStatus{"Getting Fedora ready…", std::nullopt, std::nullopt});
    machine->setIsGettingFile(true);
    EXPECT_EQ(installs->installProgress(*machine), machine->preparation());
    installs->stopGettingFile(*machine);
    EXPECT_FALSE(machine->preparation());
    EXPECT_FALSE(machine->installRun);
    EXPECT_FALSE(machine->isGettingFile());
    ASSERT_TRUE(recordOnDisk(*machine));
    EXPECT_EQ(recordOnDisk(*machine)->isStopped, true);
    EXPECT_TRUE(isInstallRetryable(*machine));
    // The load resumes other pending installs, not a stopped one.
    keepUbuntu("Ubuntu 26.04.1");
    auto resumed = addPending("Resumed", "Ubuntu 26.04.1");
    installs->resumeInstalls();
    drainUntil([&] { return recordOnDisk(*resumed) && recordOnDisk(*resumed)->installer; });
    EXPECT_EQ(recordOnDisk(*resumed)->installer, "install.iso");
    EXPECT_FALSE(recordOnDisk(*machine)->installer);
    EXPECT_FALSE(machine->preparation());
    // A start of the stopped one clears isStopped before it gets the image again.
    MachineInstallation kept = *machine->config().installation;
    kept.source = "Ubuntu 26.04.1";
    machine->recordInstallation(kept);
    run(installs->install(machine));
    EXPECT_FALSE(recordOnDisk(*machine)->isStopped);
    EXPECT_EQ(recordOnDisk(*machine)->installer, "install.iso");
}

TEST_F(MachineInstallsTest, ProgressShowsAMoveThenTheWorkThenTheMachinesOwn) {
    auto machine = addPending("Fedora", OSImageSource::download(Download::fedora43).key());
    InstallStatus installing{"Installing Fedora…", 0.5, std::nullopt};
    machine->setInstalling(installing);
    EXPECT_EQ(installs->installProgress(*machine), installing);
    InstallStatus preparation{"Getting Fedora ready…", std::nullopt, std::nullopt};
    machine->setPreparation(preparation);
    EXPECT_EQ(installs->installProgress(*machine), preparation);
    InstallStatus moving{"Moving…", 0.25, std::nullopt};
    machine->setMoving(moving);
    EXPECT_EQ(installs->installProgress(*machine), moving);
}

TEST_F(MachineInstallsTest, LocationsOnUnpluggedDrivesAreDisconnected) {
    const std::string user = "someone";
    auto location = [](std::string path, std::optional<std::string> uuid = std::nullopt) {
        MachineLocation l;
        l.path = std::move(path);
        if (uuid) l.bookmark = workspace::encodeBookmark({*uuid, "/VMs"});
        return l;
    };
    workspace::Mount usb;
    usb.mountPoint = "/media/" + user + "/USB";
    usb.source = "1111-2222";
    const struct {
        const char* name;
        MachineLocation location;
        bool mounted;
        bool disconnected;
    } cases[] = {
        {"/media location unmounted", location("/media/" + user + "/USB/VMs"), false, true},
        {"/media location mounted", location("/media/" + user + "/USB/VMs"), true, false},
        {"/run/media location unmounted", location("/run/media/" + user + "/USB/VMs"), false, true},
        {"/mnt location unmounted", location("/mnt/backup/VMs"), false, true},
        {"bookmark of a missing volume", location("/elsewhere/VMs", "9999-0000"), true, true},
        {"bookmark of a mounted volume", location("/elsewhere/VMs", "1111-2222"), true, false},
        {"an ordinary folder that is gone", location("/home/" + user + "/gone"), false, false},
        {"a folder that exists", location(folder().string()), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mounts = c.mounted ? std::vector<workspace::Mount>{usb} : std::vector<workspace::Mount>{};
        EXPECT_EQ(installs->isOnDisconnectedDrive(c.location), c.disconnected);
    }
}

// A built-in download from a loopback server, in virtual time: the body is cut, the user stops the
// download while it waits to try again, and a retry installs the machine.
class MachineInstallDownloadTest : public MachineInstallsTest {
protected:
    void SetUp() override {
        dispatch::setClock(clock);
        MachineInstallsTest::SetUp();
        ReleaseHosts hosts;
        std::string host = server.url("").substr(0, server.url("").size() - 1);
        hosts.ubuntu = host;
        ReleaseHosts::set(hosts);
        const std::string folder = "/ubuntu/releases/24.04/release/";
        OSImage disc = testing::ubuntuImage(scratch, scratch / "disc");
        iso = testing::readWhole(disc.folder / disc.fileName);
        server.writeFile(folder + "ubuntu-24.04.6-desktop-arm64.iso", iso);
        server.writeFile(folder + "SHA256SUMS", fileSHA256(disc.folder / disc.fileName) + " *ubuntu-24.04.6-desktop-arm64.iso\n");
    }
    void TearDown() override {
        MachineInstallsTest::TearDown();
        ReleaseHosts::set({});
        dispatch::setClock(nullptr);
    }
    // Runs until `done`, moving the clock to each timer; `between` runs before each move.
    void runUntil(const std::function<bool()>& done, const std::function<void()>& between = {}) {
        for (int round = 0; round < 4000 && !done(); ++round) {
            dispatch::settle();
            if (done()) break;
            if (between) between();
            if (auto next = clock->nextDeadline()) clock->advanceTo(*next);
            else ::usleep(2000);
        }
        dispatch::settle();
    }
    std::vector<fs::path> partials() const { return OSImages::partialDownloads(images->stagingFolder()); }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    http::testing::TestServer server;
    std::string iso;
};

TEST_F(MachineInstallDownloadTest, AStoppedDownloadWaitsThenARetryInstalls) {
    auto machine = addPending("Noble", OSImageSource::download(Download::ubuntu2404).key());
    // Every answer for the disc is cut after 64 KiB, so the download keeps waiting to try again.
    server.setScript(std::vector<std::string>(40, R"({"drop_after": 65536})"));
    bool ended = false;
    dispatch::spawn(dispatch::main(), installs->install(machine), [&](dispatch::Result<void>) { ended = true; });
    bool stopped = false;
    runUntil([&] { return ended; }, [&] {
        if (!stopped && machine->isGettingFile() && !partials().empty()) {
            EXPECT_TRUE(installs->installProgress(*machine).has_value());
            installs->stopGettingFile(*machine);
            stopped = true;
        }
    });
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(machine->lastError()) << "a stop is no failure";
    EXPECT_FALSE(machine->failedGettingFile());
    EXPECT_FALSE(machine->preparation());
    EXPECT_EQ(recordOnDisk(*machine)->isStopped, true);
    EXPECT_FALSE(partials().empty()) << "the partial download stays for the retry";
    EXPECT_TRUE(installs->canRetryInstall(*machine));

    server.setScript({});
    installs->retryInstall(machine);
    runUntil([&] { return recordOnDisk(*machine)->installer.has_value() && !machine->preparation(); });
    EXPECT_EQ(recordOnDisk(*machine)->installer, "install.iso");
    EXPECT_FALSE(recordOnDisk(*machine)->isStopped);
    EXPECT_FALSE(machine->lastError());
    EXPECT_NE(launches().find("--machine " + machine->folder().string()), std::string::npos);
}

}  // namespace
}  // namespace brisel
