// The store against our own engine while the docker client changes things beside it.
#include "app/containers/ContainersStoreActions.h"
#include "app/containers/ContainersStoreEvents.h"
#include "app/containers/service/ContainersStoreModel.h"
#include "app/containers/service/tests/ServiceWorld.h"
#include "foundation/AtomicFile.h"
#include "foundation/tests/TestSupport.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace brisel {
namespace {

using containers::testing::EngineProcess;
using containers::testing::LoopbackRegistry;
using containers::testing::run;
using containers::testing::ScratchFolder;

// A service whose phase the test sets to running, and a store reading the engine at `socket`.
struct StoreOnEngine {
    testing::TemporaryFolder folder;
    defaults::Store settings{folder / "settings", "com.dravik.Brisel"};
    std::shared_ptr<testing::World> world = std::make_shared<testing::World>();
    std::shared_ptr<ContainerService> service;
    std::shared_ptr<ContainersStore::Store> store;

    explicit StoreOnEngine(const std::filesystem::path& socket) {
        writeFileAtomically(folder / "BriselMachine", "");
        service = ContainerService::make(ContainerPaths{folder / "Containers"},
                                         world->hooks(&settings, folder / "BriselMachine", [] { return true; }, 4, uint64_t(8) << 30,
                                                      std::make_shared<dispatch::VirtualClock>(), std::chrono::system_clock::now(), {}));
        ContainerEngineStatus status;
        status.build = BRISEL_SHORT_VERSION;
        status.executable = (folder / "BriselMachine").string();
        status.pid = 1;
        world->answers(status);
        service->setEnabled(true);
        auto hooks = ContainersStore::Store::defaultHooks();
        hooks.socket = socket;
        store = ContainersStore::Store::make(service, hooks);
    }
};

bool settleUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        dispatch::settle();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<ContainersStore::Failure> failureOf(ContainersStore::Store& store, ContainersStore::Store::Request request) {
    std::optional<ContainersStore::Failure> failure;
    bool done = false;
    dispatch::spawn(dispatch::main(), store.perform(std::nullopt, std::nullopt, request), [&](dispatch::Result<void> result) {
        done = true;
        try {
            result.value();
        } catch (const ContainersStore::Failure& error) {
            failure = error;
        }
    });
    settleUntil([&] { return done; });
    return failure;
}

TEST(StoreOnOurEngine, WhatTheDockerClientMakesShowsWithoutPollingAndRefusalsAreWorded) {
    if (run("command -v docker").status != 0 || run("command -v docker-registry").status != 0)
        GTEST_SKIP() << "needs Debian's docker client and docker-registry";
    ScratchFolder scratch("store-engine");
    LoopbackRegistry registry(scratch.path / "registry", "", "", LoopbackRegistry::SignIn::none);
    ASSERT_TRUE(registry.running());
    registry.push("team/busybox", "1.0", true);
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    const std::string image = registry.host() + "/team/busybox:1.0";
    ASSERT_EQ(run(engine.docker("pull " + image)).status, 0);

    const std::filesystem::path socket = engine.socket();
    StoreOnEngine harness(socket);
    auto& store = harness.store;
    ASSERT_TRUE(settleUntil([&] { return harness.service->phase() == ContainerService::Phase(ContainerService::Running{}); }));
    store->beginShowing();
    ASSERT_TRUE(settleUntil([&] { return store->isLoaded() && !store->images().empty(); }));
    EXPECT_TRUE(store->containers().empty());

    // The docker client makes a container: the event stream brings it in, counted in `changes`.
    const auto created = run(engine.docker("create --pull never --name web " + image));
    ASSERT_EQ(created.status, 0) << created.output;
    ASSERT_TRUE(settleUntil([&] { return store->container(store->containers().empty() ? "" : store->containers()[0].id).has_value(); }));
    const auto web = store->containers()[0];
    EXPECT_EQ(web.name, "web");
    EXPECT_EQ(web.state, ContainersStore::Container::State::created);
    EXPECT_TRUE(settleUntil([&] { return store->changes().count(web.id) && store->changes().at(web.id) >= 1; }));

    // A stop of a stopped container is 304, no failure; refusals and gone things have their words.
    auto stop = [id = web.id](const std::filesystem::path& path) { return ContainersStore::stop(path, id, false); };
    auto stopVia = [socket, stop](const std::filesystem::path&) { return stop(socket); };
    EXPECT_FALSE(failureOf(*store, stopVia));
    auto removeImage = [socket, image](const std::filesystem::path&) { return ContainersStore::removeImage(socket, image); };
    auto refused = failureOf(*store, removeImage);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason(), ContainersStore::Failure::Reason::inUse) << refused->message();
    EXPECT_EQ(refused->message(), "Remove the containers that use it first.");
    auto removeVolume = [socket](const std::filesystem::path&) { return ContainersStore::removeVolume(socket, "no-such-volume"); };
    auto gone = failureOf(*store, removeVolume);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason(), ContainersStore::Failure::Reason::notFound);
    EXPECT_EQ(gone->message(), "It's gone already, as when it was removed with the docker command.");

    // The docker client removes it: gone from the lists, and its counter with it.
    ASSERT_EQ(run(engine.docker("rm web")).status, 0);
    EXPECT_TRUE(settleUntil([&] { return store->containers().empty() && store->changes().empty(); }));
    store->endShowing();
}

// With the container VM's root disk of this build, containers really run (as root).
TEST(StoreOnOurEngine, ARunningContainerShowsAndItsLogIsTheSameWithAndWithoutATerminal) {
    if (::geteuid() != 0) GTEST_SKIP() << "running containers needs root (the VM's namespaces, loop devices, mounts)";
    if (std::string(BRISEL_CONTAINERVM_ROOT_DISK).empty() || !std::filesystem::exists(BRISEL_STATIC_BUSYBOX_PATH))
        GTEST_SKIP() << "no VM root disk or static BusyBox (scripts/setup unpacks it)";
    if (run("command -v docker").status != 0 || run("command -v docker-registry").status != 0)
        GTEST_SKIP() << "needs Debian's docker client and docker-registry";
    struct statvfs space {};
    if (::statvfs(std::filesystem::temp_directory_path().c_str(), &space) == 0 && uint64_t(space.f_bavail) * space.f_frsize < (uint64_t(2) << 30))
        GTEST_SKIP() << "the engine's VM files need 2 GB free in the temporary folder";
    ScratchFolder scratch("store-run");
    const std::filesystem::path vm = scratch.path / "vm";
    std::filesystem::create_directories(vm);
    std::ofstream(vm / "Image") << "";
    std::filesystem::create_symlink(BRISEL_CONTAINERVM_ROOT_DISK, vm / "root.ext4");
    ::setenv("BRISEL_CONTAINERS_VM", vm.c_str(), 1);
    LoopbackRegistry registry(scratch.path / "registry", "", "", LoopbackRegistry::SignIn::none);
    ASSERT_TRUE(registry.running());
    ASSERT_FALSE(registry.push("t/bb", "latest", false).empty());
    EngineProcess engine(scratch.path / "engine", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    const std::string image = registry.host() + "/t/bb";
    ASSERT_EQ(run(engine.docker("pull -q " + image)).status, 0);

    StoreOnEngine harness(engine.socket());
    auto& store = harness.store;
    ASSERT_TRUE(settleUntil([&] { return harness.service->phase() == ContainerService::Phase(ContainerService::Running{}); }));
    store->beginShowing();
    ASSERT_TRUE(settleUntil([&] { return store->isLoaded(); }));

    auto started = run(engine.docker("run -d --name web " + image + " sleep 300"));
    ASSERT_EQ(started.status, 0) << started.output << engine.log();
    auto running = [&] {
        for (const auto& container : store->containers())
            if (container.name == "web" && container.state == ContainersStore::Container::State::running) return container.id;
        return std::string();
    };
    ASSERT_TRUE(settleUntil([&] { return !running().empty(); }));
    EXPECT_TRUE(settleUntil([&] { return store->changes().count(running()) && store->changes().at(running()) >= 1; }));

    // The same two lines with and without a terminal.
    auto logOf = [&](const std::string& name, const std::string& flags) {
        auto made = run(engine.docker("run -d " + flags + " --name " + name + " " + image + " sh -c 'echo one; echo two'"));
        EXPECT_EQ(made.status, 0) << made.output;
        run(engine.docker("wait " + name));
        std::vector<std::string> lines;
        bool ended = false;
        auto handle = store->followLogs(name, 500, false, [&](std::vector<std::string> batch) { lines.insert(lines.end(), batch.begin(), batch.end()); },
                                        [&](std::optional<std::pair<ContainersStore::Failure::Reason, std::string>> failure) {
                                            EXPECT_FALSE(failure) << failure->second;
                                            ended = true;
                                        });
        EXPECT_TRUE(settleUntil([&] { return ended; }));
        handle->cancel();
        return lines;
    };
    const auto plain = logOf("plain", "");
    const auto terminal = logOf("terminal", "-t");
    EXPECT_EQ(plain, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(terminal, plain);

    run(engine.docker("rm -f web plain terminal"));
    store->endShowing();
    ::unsetenv("BRISEL_CONTAINERS_VM");
}

}  // namespace
}  // namespace brisel
