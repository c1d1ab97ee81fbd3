// The set-up as docker itself sees it: the real docker client, under a settings folder of the test's,
// reaches the container engine (started as BriselMachine starts it) through the "brisel" context.
#include "app/containers/ContainerEngineStatus.h"
#include "app/containers/ContainersStoreEvents.h"
#include "app/containers/ContainersStorePull.h"
#include "app/containers/DockerSetup.h"
#include "app/containers/RegistryClient.h"
#include "machine/containers/engine/tests/EngineHarness.h"
#include "shared/codingagents/DotFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using containers::testing::EngineProcess;
using containers::testing::run;
using containers::testing::ScratchFolder;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DockerCommandLine, TheClientReachesOurEngineThroughTheContext) {
    if (run("command -v docker").status != 0) GTEST_SKIP() << "no docker client on this machine";
    ScratchFolder scratch("docker-cli");
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    auto status = ContainerEngineStatus::fetch(engine.socket(), 2);
    ASSERT_TRUE(status);
    EXPECT_GT(status->pid, 0);

    const fs::path config = scratch.path / "docker-config";
    const std::string docker = "DOCKER_CONFIG=" + config.string() + " docker ";
    // The settings file as the client itself writes it.
    ASSERT_EQ(run(docker + "context create other --docker host=unix:///nonexistent/other.sock").status, 0);
    ASSERT_EQ(run(docker + "context use other").status, 0);
    const std::string written = readText(config / "config.json");
    ASSERT_NE(written.find("\"other\""), std::string::npos) << written;

    DockerSetup setup;
    setup.home = scratch.path / "home";
    setup.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"DOCKER_CONFIG", config.string()}};
    setup.socket = engine.socket();
    setup.buildKitSocket = scratch.path / "buildkit.sock";
    setup.homebrewPlugins = scratch.path / "no-homebrew";
    setup.defaultEngineSocket = scratch.path / "no-default.sock";
    setup.setUp(true);

    auto contexts = run(docker + "context ls --format '{{.Name}} {{.DockerEndpoint}}'");
    EXPECT_NE(contexts.output.find("brisel unix://" + engine.socket().string()), std::string::npos) << contexts.output;
    // The current context is ours now: plain docker commands reach the engine.
    auto listed = run(docker + "network ls --format '{{.Name}}'");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("bridge"), std::string::npos) << listed.output;
    auto direct = run(docker + "--context brisel version --format '{{.Server.Os}}'");
    EXPECT_EQ(direct.status, 0) << direct.output;
    EXPECT_EQ(setup.status().state().kind, DockerSetup::Status::State::Kind::inUse);
    EXPECT_EQ(setup.status().docker.has_value(), true);

    EXPECT_EQ(setup.remove(), "other");
    EXPECT_EQ(readText(config / "config.json"), written);
    EXPECT_EQ(run(docker + "context ls --format '{{.Name}}'").output.find("brisel"), std::string::npos);
}

TEST(DockerCommandLine, AMissingCredentialHelperIsShown) {
    ScratchFolder scratch("docker-creds");
    DockerSetup setup;
    setup.home = scratch.path;
    setup.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"DOCKER_CONFIG", (scratch.path / "config").string()}};
    fs::create_directories(scratch.path / "config");
    std::ofstream(scratch.path / "config" / "config.json") << R"({"credsStore": "secretservice-not-installed"})";
    EXPECT_EQ(setup.status().missingCredentialHelper, "docker-credential-secretservice-not-installed");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

using containers::testing::LoopbackRegistry;

TEST(RegistryOnLoopback, TagsAndArchitecturesFromDebiansRegistry) {
    if (run("command -v docker-registry").status != 0) GTEST_SKIP() << "no docker-registry on this machine";
    ScratchFolder scratch("registry-client");
    LoopbackRegistry registry(scratch.path / "open", "", "", LoopbackRegistry::SignIn::none);
    ASSERT_TRUE(registry.running());
    registry.push("team/busybox", "1.0", true);
    registry.push("team/busybox", "2022-latest", false);
    RegistryClient client;
    auto tags = client.tags(registry.host(), "team/busybox");
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"1.0", "2022-latest"}));
    auto platforms = client.platforms(registry.host(), "team/busybox", "1.0");
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(platforms, (std::vector<std::string>{"amd64", "arm64"}));
    // No "latest": the ordered tags' first.
    EXPECT_EQ(client.defaultTag(registry.host(), "team/busybox").first, "2022-latest");
    try {
        client.tags(registry.host(), "team/absent");
        ADD_FAILURE();
    } catch (const RegistryError& error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::notFound);
    }

    // Sign-in the client doesn't do: Basic is refused at once, and a token service's anonymous
    // token that grants nothing ends the same way.
    for (auto signIn : {LoopbackRegistry::SignIn::basic, LoopbackRegistry::SignIn::bearer}) {
        LoopbackRegistry closed(scratch.path / (signIn == LoopbackRegistry::SignIn::basic ? "basic" : "bearer"), "me", "secret", signIn);
        ASSERT_TRUE(closed.running());
        try {
            client.tags(closed.host(), "team/busybox");
            ADD_FAILURE();
        } catch (const RegistryError& error) {
            EXPECT_EQ(error, RegistryError::denied(closed.host(), "team/busybox"));
        }
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

TEST(StorePullOnOurEngine, LinesAndFailuresFromDebiansRegistry) {
    if (run("command -v docker-registry").status != 0) GTEST_SKIP() << "no docker-registry on this machine";
    ScratchFolder scratch("store-pull");
    LoopbackRegistry registry(scratch.path / "open", "", "", LoopbackRegistry::SignIn::none);
    LoopbackRegistry closed(scratch.path / "closed", "me", "secret", LoopbackRegistry::SignIn::basic);
    ASSERT_TRUE(registry.running() && closed.running());
    registry.push("team/busybox", "1.0", true);
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();

    auto pullLines = [&](const std::string& reference) {
        DockerStreamHandle handle;
        std::vector<std::string> lines;
        ContainersStore::pull(reference, engine.socket(), handle, [&](const DockerProgressMessage& message) {
            if (auto line = ContainersStore::progressLine(message, reference)) lines.push_back(*line);
        });
        return lines;
    };
    const std::string image = registry.host() + "/team/busybox:1.0";
    auto first = pullLines(image);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "Pulling " + image + "\xE2\x80\xA6");
    EXPECT_EQ(first.back(), image + " is pulled.");
    EXPECT_EQ(pullLines(image).back(), image + " is up to date.");

    const struct {
        std::string reference;
        ContainersStore::Failure::Reason reason;
    } failures[] = {
        {registry.host() + "/team/busybox:9.9", ContainersStore::Failure::Reason::notFound},
        {closed.host() + "/team/busybox:1.0", ContainersStore::Failure::Reason::privateImage},
        {"Team/Busy Box", ContainersStore::Failure::Reason::badName},
    };
    for (const auto& c : failures) {
        try {
            pullLines(c.reference);
            ADD_FAILURE() << c.reference;
        } catch (...) {
            auto failure = ContainersStore::pullFailure(std::current_exception(), c.reference, "en");
            EXPECT_EQ(failure.reason(), c.reason) << c.reference << ": " << failure.message();
        }
    }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The store follows our engine's events as the docker client changes things: no polling.
TEST(StoreEventsOnOurEngine, AVolumeTheDockerClientMakesIsAnEvent) {
    if (run("command -v docker").status != 0) GTEST_SKIP() << "no docker client on this machine";
    ScratchFolder scratch("store-events");
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    std::mutex lock;
    std::vector<std::string> reports;
    auto report = [&](std::string what) {
        std::lock_guard guard(lock);
        reports.push_back(std::move(what));
    };
    DockerStreamHandle handle;
    std::thread follower([&] {
        ContainersStore::followEvents(engine.socket(), handle,
                                      {[&] { report("connected"); }, [&](std::vector<std::string> ids) { report("events " + std::to_string(ids.size())); },
                                       [&] { report("ended"); }},
                                      dispatch::global());
    });
    auto seen = [&](const std::string& what) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(lock);
                if (std::find(reports.begin(), reports.end(), what) != reports.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(seen("connected"));
    EXPECT_EQ(run(engine.docker("volume create data")).status, 0);
    EXPECT_TRUE(seen("events 0"));  // a volume event: a refresh, no container to mark
    handle.cancel();
    follower.join();
    std::lock_guard guard(lock);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "ended"), 0);
}

}  // namespace
}  // namespace brisel
