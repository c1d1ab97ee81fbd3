#include "app/containers/service/ContainerService.h"
#include "app/containers/service/tests/ServiceWorld.h"

#include "app/containers/ContainerLaunchAgent.h"
#include "foundation/AtomicFile.h"
#include "foundation/tests/TestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Service = ContainerService;
using testing::World;
using testing::AgentStatus;

class ContainerServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    testing::TemporaryFolder folder;
    std::unique_ptr<defaults::Store> store = std::make_unique<defaults::Store>(folder / "settings", "com.dravik.Brisel");
    std::shared_ptr<World> world = std::make_shared<World>();
    ContainerPaths paths{folder / "Containers"};
    std::filesystem::path engineProgram = folder / "BriselMachine";
    bool customRoot = false;
    int processors = 10;
    uint64_t memory = uint64_t(16) << 30;
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
    dispatch::ContinuousTime continuousStart = clock->continuous();
    std::shared_ptr<Service> service;

    void SetUp() override { writeFileAtomically(engineProgram, "#!/bin/sh\n", 0755); }

    ContainerEngineStatus ownEngine(int32_t pid = 100) const {
        ContainerEngineStatus status;
        status.build = BRISEL_SHORT_VERSION;
        status.executable = engineProgram.string();
        status.pid = pid;
        status.vm = ContainerEngineStatus::VMState::stopped;
        status.vmFiles = 3;
        return status;
    }

    Service::Hooks hooks() { return world->hooks(store.get(), engineProgram, [this] { return customRoot; }, processors, memory, clock, wallStart, continuousStart); }

    Service& make() {
        service = Service::make(paths, hooks());
        return *service;
    }
    Service::Phase phase() const { return service->phase(); }
    static Service::Phase failed(ContainerFailure::Case reason) { return Service::Failed{ContainerFailure{std::move(reason)}}; }
    nlohmann::json report(bool settings) {
        std::optional<nlohmann::json> result;
        dispatch::spawn(dispatch::main(), settings ? service->settingsReport() : service->statusReport(),
                        [&](dispatch::Result<nlohmann::json> answer) { result = answer.value(); });
        dispatch::settle();
        EXPECT_TRUE(result);
        return result.value_or(nlohmann::json());
    }
    void run(dispatch::Task<void> task) {
        bool done = false;
        dispatch::spawn(dispatch::main(), std::move(task), [&](dispatch::Result<void> result) {
            done = true;
            result.value();
        });
        for (int i = 0; i < 100 && !done; ++i) {
            dispatch::settle();
            if (!done) clock->advance(100ms);
        }
        ASSERT_TRUE(done);
    }
    void writeEngineFailure(std::chrono::system_clock::time_point time) {
        ContainerEngineFailure record{ContainerEngineFailure::Code::cantListen, "The socket can't listen.", time};
        std::filesystem::create_directories(paths.root);
        writeFileAtomically(paths.root / "engine-status.json", record.json());
    }
};

TEST_F(ContainerServiceTest, SettingsComeFromTheFileOrTakeBothDefaults) {
    struct Case {
        int processors;
        std::optional<std::string> file;
        ContainerSettings expected;
    };
    const std::vector<Case> cases = {
        {10, std::nullopt, {4096, 5}},
        {3, std::nullopt, {4096, 2}},
        {4, std::nullopt, {4096, 2}},
        {10, R"({"memoryMB": 511, "cpus": 4})", {4096, 5}},
        {10, R"({"memoryMB": 8192, "cpus": 0})", {4096, 5}},
        {10, R"({"memoryMB": 8192, "cpus": 3})", {8192, 3}},
        {10, "not json", {4096, 5}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(paths.root);
        if (c.file) {
            std::filesystem::create_directories(paths.root);
            writeFileAtomically(paths.settingsFile(), *c.file);
        }
        processors = c.processors;
        make();
        EXPECT_EQ(service->settings(), c.expected) << c.processors << " " << c.file.value_or("none");
    }
    // A change is saved; the same values save nothing.
    service->setSettings({6144, 4});
    EXPECT_EQ(ContainerSettings::read(paths.settingsFile()), (ContainerSettings{6144, 4}));
    std::filesystem::remove(paths.settingsFile());
    service->setSettings({6144, 4});
    EXPECT_FALSE(std::filesystem::exists(paths.settingsFile()));
}

TEST_F(ContainerServiceTest, EachLibraryHasItsOwnSwitchAndTheSameValueDoesNothing) {
    store->set("BriselLibraryRoot", std::string("/srv/library-a"));
    customRoot = true;
    make();
    service->setEnabled(true);
    EXPECT_EQ(store->boolean("BriselContainers.library-a"), std::nullopt);
    EXPECT_EQ(store->boolean("BriselContainers./srv/library-a"), true);
    EXPECT_EQ(store->boolean("BriselContainers"), std::nullopt);
    dispatch::settle();
    EXPECT_EQ(world->childStarts, 1);
    service->setEnabled(true);
    dispatch::settle();
    EXPECT_EQ(world->childStarts, 1);
}

TEST_F(ContainerServiceTest, TurningOnDownloadsLinuxThenTheEngineRuns) {
    world->installed = false;
    make();
    service->setEnabled(true);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    dispatch::settle();
    EXPECT_EQ(phase(), Service::Phase(Service::Downloading{0, 34'449'248, 0}));
    EXPECT_TRUE(service->isInstalling());
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Downloading{1000, 34'449'248, 500}));  // a total of 0 keeps the expected size
    clock->advance(1s);
    EXPECT_TRUE(service->waitsForNetwork());
    clock->advance(1s);
    EXPECT_FALSE(service->waitsForNetwork());
    EXPECT_EQ(phase(), Service::Phase(Service::Downloading{2000, 40'000'000, 700}));
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Unpacking{0.5}));
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    EXPECT_EQ(world->registers, 1);
    world->answers(ownEngine());
    clock->advance(500ms);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
    EXPECT_EQ(service->engine(), ownEngine());
    EXPECT_FALSE(service->isWorking());
}

TEST_F(ContainerServiceTest, AFailedInstallFailsAndTurningOffDuringItShowsNoFailure) {
    world->installed = false;
    world->installFailure = "the network connection was lost";
    make();
    service->setEnabled(true);
    clock->advance(5s);
    EXPECT_EQ(phase(), failed(ContainerFailure::Install{"The Linux kernel didn't download: the network connection was lost"}));
    EXPECT_FALSE(service->isInstalling());

    // Turned off half way through the next download.
    service->tryAgain();
    clock->advance(2s);
    EXPECT_TRUE(service->waitsForNetwork());
    service->setEnabled(false);
    EXPECT_EQ(phase(), Service::Phase(Service::Stopping{}));
    dispatch::settle();
    EXPECT_FALSE(service->isInstalling());
    EXPECT_FALSE(service->waitsForNetwork());
    EXPECT_EQ(phase(), Service::Phase(Service::Off{}));
    clock->advance(10s);
    EXPECT_EQ(phase(), Service::Phase(Service::Off{}));
    EXPECT_EQ(world->installs, 2);
}

TEST_F(ContainerServiceTest, SilenceFailsAfterMoreThanTwentySecondsAndTheAgentGoes) {
    make();
    service->setEnabled(true);
    dispatch::settle();
    EXPECT_EQ(world->registers, 1);
    clock->advance(20s);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    clock->advance(500ms);
    EXPECT_EQ(phase(), failed(ContainerFailure::NotAnswering{}));
    dispatch::settle();
    EXPECT_EQ(world->unregisters, 1);
    EXPECT_EQ(world->log.back(), "Containers: the engine doesn't answer, so its launch agent goes until Try Again");

    // Try Again registers anew; an answer then runs.
    service->tryAgain();
    world->answers(ownEngine());
    clock->advance(1s);
    EXPECT_EQ(world->restarts, 1);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
}

TEST_F(ContainerServiceTest, OnlyAFailureRecordOfThisAttemptCounts) {
    make();
    writeEngineFailure(wallStart - 60s);
    service->setEnabled(true);
    clock->advance(5s);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    writeEngineFailure(wallStart + 3s);
    clock->advance(1s);
    ASSERT_TRUE(std::holds_alternative<Service::Failed>(phase()));
    EXPECT_EQ(std::get<Service::Failed>(phase()).failure.reportCode(), "cantListen");
    // A failed phase turns into running as soon as the engine answers.
    world->answers(ownEngine());
    run(service->checkEngine());
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
}

TEST_F(ContainerServiceTest, ApprovalIsWaitedForAndNoticedByTheNextCheck) {
    world->afterRegister = AgentStatus::requiresApproval;
    make();
    service->setEnabled(true);
    dispatch::settle();
    EXPECT_EQ(phase(), Service::Phase(Service::NeedsApproval{}));
    clock->advance(60s);
    EXPECT_EQ(phase(), Service::Phase(Service::NeedsApproval{}));
    world->agent = AgentStatus::enabled;
    run(service->checkEngine());
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    world->answers(ownEngine());
    run(service->checkEngine());
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
}

TEST_F(ContainerServiceTest, AFailedStatusRequestChangesNothing) {
    make();
    service->setEnabled(true);
    world->answers(ownEngine());
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
    {
        std::lock_guard lock(world->mutex);
        world->answer = Service::EngineRead::Kind::error;
    }
    run(service->checkEngine());
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
    EXPECT_EQ(service->engine(), ownEngine());
    // Silence moves a running engine back to starting.
    world->silent();
    run(service->checkEngine());
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    EXPECT_EQ(service->engine(), std::nullopt);
}

TEST_F(ContainerServiceTest, UnregisteringRefusedWithTheSwitchOffIsNotStopped) {
    make();
    service->setEnabled(true);
    world->answers(ownEngine());
    clock->advance(1s);
    world->unregisterRefusal = "Operation not permitted";
    service->setEnabled(false);
    dispatch::settle();
    EXPECT_EQ(phase(), failed(ContainerFailure::NotStopped{"Operation not permitted"}));
    EXPECT_EQ(service->engine(), std::nullopt);
    // Try Again with the switch off stops again.
    world->unregisterRefusal.reset();
    service->tryAgain();
    EXPECT_EQ(phase(), Service::Phase(Service::Stopping{}));
    dispatch::settle();
    EXPECT_EQ(phase(), Service::Phase(Service::Off{}));
    EXPECT_EQ(world->unregisters, 2);
}

TEST_F(ContainerServiceTest, AChildEngineIsAdoptedAtLaunchWithTheSwitchOffAndStopped) {
    customRoot = true;
    world->answers(ownEngine(4242));
    make();
    service->start();
    dispatch::settle();
    EXPECT_EQ(world->adopted, std::vector<int32_t>{4242});
    EXPECT_EQ(world->childStops, 1);
    EXPECT_EQ(phase(), Service::Phase(Service::Off{}));
    EXPECT_EQ(world->registers + world->unregisters, 0);

    // Another program's engine is never adopted.
    auto other = ownEngine(5151);
    other.executable = "/opt/elsewhere/BriselMachine";
    world->answers(other);
    make();
    service->start();
    dispatch::settle();
    EXPECT_EQ(world->adopted, std::vector<int32_t>{4242});
}

TEST_F(ContainerServiceTest, WithoutAServiceManagerTheDefaultLibrarysEngineIsAChild) {
    auto serviceHooks = hooks();
    serviceHooks.runsAsChild = [] { return true; };
    service = Service::make(paths, serviceHooks);
    service->setEnabled(true);
    EXPECT_EQ(store->boolean("BriselContainers"), true) << "the default library's switch";
    dispatch::settle();
    EXPECT_EQ(world->childStarts, 1);
    EXPECT_EQ(world->registers, 0);
    // Another copy's idle engine isn't taken over: there is no agent to register.
    auto other = ownEngine(900);
    other.executable = "/elsewhere/BriselMachine";
    world->answers(other);
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
    EXPECT_EQ(world->unregisters, 0);
    EXPECT_EQ(world->registers, 0);
}

TEST_F(ContainerServiceTest, HowAChildEngineEndedReachesThePhase) {
    customRoot = true;
    make();
    service->setEnabled(true);
    dispatch::settle();
    EXPECT_EQ(world->childStarts, 1);

    // While the child waits for its restart, silence doesn't fail the start.
    world->childRunning = false;
    world->childWaiting = true;
    service->childEnded(ContainerChild::End::restarting);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    clock->advance(40s);
    EXPECT_EQ(phase(), Service::Phase(Service::Starting{}));
    world->childWaiting = false;
    world->childRunning = true;
    world->answers(ownEngine());
    clock->advance(500ms);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));

    service->childEnded(ContainerChild::End::failing);
    EXPECT_EQ(phase(), failed(ContainerFailure::Crashed{}));
    service->childEnded(ContainerChild::End::stopped);
    EXPECT_EQ(phase(), failed(ContainerFailure::NotAnswering{}));
    writeEngineFailure(wallStart + 120s);
    service->childEnded(ContainerChild::End::stopped);
    ASSERT_TRUE(std::holds_alternative<Service::Failed>(phase()));
    EXPECT_EQ(std::get<Service::Failed>(phase()).failure.reportCode(), "cantListen");
}

TEST_F(ContainerServiceTest, AnotherCopysEngineIsTakenOverOnlyWhenIdle) {
    auto other = ownEngine(700);
    other.executable = "/Applications/Other Brisel/BriselMachine";
    other.containersRunning = 2;
    other.vm = ContainerEngineStatus::VMState::running;
    world->agent = AgentStatus::enabled;
    world->answers(other);
    make();
    service->setEnabled(true);
    clock->advance(1s);
    EXPECT_EQ(phase(), Service::Phase(Service::Running{}));
    EXPECT_EQ(world->unregisters, 0);
    other.containersRunning = 0;
    other.vm = ContainerEngineStatus::VMState::stopped;
    world->answers(other);
    run(service->checkEngine());
    dispatch::settle();
    EXPECT_EQ(world->unregisters, 1);
    EXPECT_EQ(world->registers, 2);
    EXPECT_EQ(world->log[0], "Containers: the engine is another Brisel's, /Applications/Other Brisel/BriselMachine: this one's takes over");
}

TEST_F(ContainerServiceTest, AnEngineReachedThroughALinkIsOurOwn) {
    std::filesystem::create_symlink(folder.path(), folder / "link");
    make();
    ContainerEngineStatus status = ownEngine();
    status.executable = (folder / "link" / "BriselMachine").string();
    EXPECT_TRUE(service->isOwnEngine(status));
    status.executable = (folder / "link" / "Other").string();
    EXPECT_FALSE(service->isOwnEngine(status));
}

TEST_F(ContainerServiceTest, AnEngineOnAnotherBuildRestartsAndIsFollowed) {
    auto old = ownEngine(300);
    old.build = "0.0.1";
    old.containersRunning = 1;
    world->agent = AgentStatus::enabled;
    world->answers(old);
    make();
    service->setEnabled(true);
    clock->advance(1s);
    EXPECT_EQ(world->restartRequests, 1);
    EXPECT_TRUE(service->isFollowingRestart());
    clock->advance(15s);
    EXPECT_TRUE(service->isFollowingRestart());
    // Silent for 29 seconds, then a new process answers: followed to its end, nothing started.
    world->silent();
    clock->advance(29s);
    world->answers(ownEngine(301));
    clock->advance(5s);
    EXPECT_FALSE(service->isFollowingRestart());
    EXPECT_EQ(world->restarts, 0);
    EXPECT_EQ(world->restartRequests, 1);

    // Silent for 30 seconds: launchd didn't bring it back, so a retry starts it.
    auto older = ownEngine(302);
    older.build = "0.0.1";
    world->answers(older);
    run(service->checkEngine());
    EXPECT_EQ(world->restartRequests, 2);
    world->silent();
    clock->advance(40s);
    dispatch::settle();
    EXPECT_FALSE(service->isFollowingRestart());
    EXPECT_EQ(world->restarts, 1);
    EXPECT_NE(std::find(world->log.begin(), world->log.end(), "Containers: launchd didn't start the engine again: starting it"), world->log.end());
}

TEST_F(ContainerServiceTest, WatchesReadAtTheirOwnPaces) {
    make();
    dispatch::TaskHandle watch = dispatch::spawn(dispatch::main(), service->watch());
    dispatch::settle();
    EXPECT_EQ(world->dockerReads, 1);
    EXPECT_EQ(world->folderReads, 1);
    EXPECT_EQ(service->diskUsage(), 4096);
    clock->advance(4s);
    EXPECT_EQ(world->dockerReads, 1);
    clock->advance(2s);
    EXPECT_EQ(world->dockerReads, 2);
    EXPECT_EQ(world->folderReads, 1);
    {
        std::lock_guard lock(world->mutex);
        world->folderBytes = 0;
    }
    clock->advance(10s);
    EXPECT_EQ(world->folderReads, 2);
    EXPECT_EQ(service->diskUsage(), std::nullopt);
    // With Containers off, the full watch still checks; the light watch doesn't.
    const int reads = world->reads;
    EXPECT_GT(reads, 5);
    watch.cancel();
    dispatch::settle();
    service->beginLightWatch();
    service->beginLightWatch();
    service->beginLightWatch();
    clock->advance(20s);
    EXPECT_EQ(world->reads, reads);
    service->endLightWatch();
    service->endLightWatch();
    EXPECT_TRUE(service->hasLightWatch());
    service->endLightWatch();
    EXPECT_FALSE(service->hasLightWatch());
    service->endLightWatch();
    EXPECT_EQ(service->lightWatches(), 0);
}

TEST_F(ContainerServiceTest, TheLightWatchChecksOnlyWhileNoFullWatchRuns) {
    make();
    service->setEnabled(true);
    world->answers(ownEngine());
    clock->advance(1s);
    service->beginLightWatch();
    dispatch::settle();
    int reads = world->reads;
    clock->advance(5s);
    EXPECT_EQ(world->reads, reads + 1);
    dispatch::TaskHandle watch = dispatch::spawn(dispatch::main(), service->watch());
    dispatch::settle();
    reads = world->reads;
    clock->advance(10s);
    EXPECT_EQ(world->reads, reads + 5);  // the full watch's every 2 seconds, none of the light watch's
    watch.cancel();
    dispatch::settle();
    reads = world->reads;
    clock->advance(5s);
    EXPECT_EQ(world->reads, reads + 1);
    service->endLightWatch();
}

TEST_F(ContainerServiceTest, AWorkCancelledWhileItWaitsDoesntLetTheNextOneOvertakeTheStop) {
    make();
    service->setEnabled(true);
    world->answers(ownEngine());
    clock->advance(1s);
    world->unregisterGate.emplace();
    service->setEnabled(false);  // a stop, held in the unregistering
    dispatch::settle();
    service->setEnabled(true);  // a start waits for the stop
    service->tryAgain();        // cancels that start, and waits too
    dispatch::settle();
    clock->advance(5s);
    EXPECT_EQ(world->restarts, 0) << "nothing starts while the stop runs";
    EXPECT_TRUE(service->isWorking());
    world->unregisterGate->signal();
    for (int i = 0; i < 200 && world->restarts == 0; ++i) {
        dispatch::settle();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(world->restarts, 1);
    EXPECT_EQ(world->registers, 1) << "only the first start registered; the cancelled one never ran";
}

TEST_F(ContainerServiceTest, DockerSetUpAndRemovalSayWhatHappened) {
    make();
    run(service->setUpDocker(false));
    EXPECT_EQ(service->dockerResult(), (Service::DockerResult{"Brisel is set up. Run \xE2\x80\x9C" "docker context use brisel\xE2\x80\x9D to switch to it.", false}));
    run(service->setUpDocker(true));
    EXPECT_EQ(service->dockerResult()->message,
              "docker now uses Brisel. Turn on Containers above, then try \xE2\x80\x9C" "docker run hello-world\xE2\x80\x9D in Terminal.");
    EXPECT_EQ(service->docker()->currentContext, "brisel");
    run(service->removeDocker());
    EXPECT_EQ(service->dockerResult()->message, "The context \xE2\x80\x9C" "brisel\xE2\x80\x9D is gone. docker uses \xE2\x80\x9C" "default\xE2\x80\x9D again.");
    EXPECT_EQ(service->dockerChange(), std::nullopt);
}

TEST_F(ContainerServiceTest, QuitCancelsAStartAndWaitsForAStop) {
    world->installed = false;
    make();
    service->setEnabled(true);
    clock->advance(1500ms);
    run(service->shutDown());
    EXPECT_FALSE(service->isInstalling());
    EXPECT_EQ(world->registers, 0);
    clock->advance(10s);
    EXPECT_EQ(world->registers, 0);

    // Two Try Agains: the second runs once the first has wound down, and kicks the agent once.
    world->installed = true;
    make();
    service->setEnabled(true);
    service->tryAgain();
    service->tryAgain();
    dispatch::settle();
    EXPECT_EQ(world->restarts, 1);
}

TEST_F(ContainerServiceTest, TheStatusReportSaysWhatToDoNext) {
    make();
    auto off = report(false);
    EXPECT_EQ(off["state"], "off");
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["socket"], paths.socket().string());
    EXPECT_FALSE(off.contains("containersRunning"));
    EXPECT_FALSE(off.contains("failure"));
    EXPECT_EQ(off["dockerContext"], "notSetUp");
    EXPECT_TRUE(off["next"].get<std::string>().starts_with("Containers is off: when the user asks for containers"));

    service->setEnabled(true);
    auto engine = ownEngine();
    engine.containersRunning = 2;
    world->answers(engine);
    clock->advance(1s);
    auto running = report(false);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["containersRunning"], 2);
    EXPECT_EQ(running["linux"], "stopped");
    EXPECT_EQ(running["currentContext"], "brisel");
    EXPECT_EQ(running["dockerContext"], "notSetUp");
    EXPECT_TRUE(running["next"].get<std::string>().starts_with(
        "brisel_run_container runs a container, and brisel_list_containers lists them. For the docker command"));

    world->silent();  // an engine that answers would make the phase running again
    service->childEnded(ContainerChild::End::failing);
    auto failedReport = report(false);
    ASSERT_EQ(failedReport["state"], "failed");
    {
        EXPECT_EQ(failedReport["failure"], "crashed");
        EXPECT_EQ(failedReport["next"], "The container engine ended three times within 2 minutes. brisel_update_containers_settings with enabled true "
                                        "tries again, as Try Again in Brisel \xE2\x80\xBA Settings \xE2\x80\xBA Containers does.");
    }
}

TEST_F(ContainerServiceTest, TheSettingsReportClampsToThisComputer) {
    struct Case {
        uint64_t memoryGiB;
        int processors;
        ContainerSettings settings;
        int64_t memoryGB, most, cpus;
    };
    const std::vector<Case> cases = {
        {16, 10, {3000, 16}, 2, 12, 10},
        {16, 10, {1536, 0}, 1, 12, 1},
        {16, 10, {20480, 4}, 12, 12, 4},
        {8, 2, {4096, 1}, 4, 4, 1},
        {4, 1, {4096, 2}, 1, 1, 1},
    };
    for (const Case& c : cases) {
        memory = c.memoryGiB << 30;
        processors = c.processors;
        make();
        service->setSettings(c.settings);
        auto settings = report(true);
        EXPECT_FALSE(settings.contains("memoryMB"));
        EXPECT_EQ(settings["memoryGB"], c.memoryGB) << c.memoryGiB << " GiB, " << c.settings.memoryMB;
        EXPECT_EQ(settings["memoryRangeGB"], nlohmann::json::array({1, c.most}));
        EXPECT_EQ(settings["cpus"], c.cpus);
        EXPECT_EQ(settings["cpuRange"], nlohmann::json::array({1, std::max(1, c.processors)}));
    }
}

TEST_F(ContainerServiceTest, TheSettingsReportShowsPendingChangesProgressAndTheKernel) {
    world->installed = false;
    make();
    service->setEnabled(true);
    clock->advance(1s);
    auto downloading = report(true);
    EXPECT_EQ(downloading["download"], (nlohmann::json{{"receivedBytes", 1000}, {"totalBytes", 34'449'248}, {"bytesPerSecond", 500}, {"waitsForNetwork", false}}));
    EXPECT_FALSE(downloading.contains("kernel"));
    EXPECT_FALSE(downloading.contains("pending"));
    EXPECT_EQ(downloading["diskBytes"], 4096);
    EXPECT_EQ(downloading["log"], paths.logFile().string());
    clock->advance(3s);
    EXPECT_EQ(report(true)["unpacked"], 0.5);
    clock->advance(1s);

    std::filesystem::create_directories(paths.linuxFolder(3));
    writeFileAtomically(paths.linuxFolder(3) / "root.ext4", "");
    writeFileAtomically(paths.linuxFolder(3) / "Image", std::string(100, '\0') + "Linux version 6.12.4 (builder@host) (gcc 12) #1 SMP Tue Jan 14 10:00:00 UTC 2025\n");
    auto engine = ownEngine();
    engine.vm = ContainerEngineStatus::VMState::running;
    engine.memoryMB = 4096;
    engine.cpus = 5;
    engine.footprint = 123456789;
    world->answers(engine);
    clock->advance(1s);
    service->setSettings({8192, 5});
    auto running = report(true);
    EXPECT_EQ(running["pendingSettings"], nlohmann::json::array({"memoryGB"}));
    EXPECT_EQ(running["memoryUseBytes"], 123456789);
    EXPECT_EQ(running["kernel"], (nlohmann::json{{"version", "6.12.4"}, {"built", "2025-01-14"}}));
    EXPECT_FALSE(running.contains("download"));
}

}  // namespace
}  // namespace brisel
