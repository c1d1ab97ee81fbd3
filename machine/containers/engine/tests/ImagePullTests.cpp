// Pulls, names and removal through the docker client against Debian's registry on loopback.
#include "machine/containers/engine/tests/EngineHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <csignal>
#include <ctime>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::LoopbackRegistry;
using testing::run;
using testing::ScratchFolder;

std::set<std::string> blobNames(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "Blobs")) names.insert(entry.path().filename().string());
    return names;
}

struct PullTest : ::testing::Test {
    ScratchFolder scratch{"pull"};
    void SetUp() override {
        if (run("command -v docker-registry").status != 0) GTEST_SKIP() << "docker-registry isn't installed (scripts/setup)";
    }
};

TEST_F(PullTest, PullsTagsListsAndRemoves) {
    LoopbackRegistry registry(scratch.path / "registry");
    ASSERT_TRUE(registry.running());
    auto pushed = nlohmann::json::parse(registry.push("t/bb", "latest", true));
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    auto baseline = blobNames(scratch.path / "root");
    std::string image = registry.host() + "/t/bb";

    auto first = run(engine.docker("pull " + image));
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("Pull complete"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Digest: " + pushed["digest"].get<std::string>()), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Downloaded newer image for " + image + ":latest"), std::string::npos) << first.output;
    auto again = run(engine.docker("pull " + image));
    EXPECT_NE(again.output.find("Image is up to date for " + image + ":latest"), std::string::npos) << again.output;

    // The host's architecture comes out of the index; the other one on request.
    auto inspect = run(engine.docker("image inspect --format '{{.Id}} {{.Architecture}} {{.Os}} {{index .RepoDigests 0}}' " + image));
    EXPECT_EQ(inspect.output, pushed["amd64"]["id"].get<std::string>() + " amd64 linux " + image + "@" +
                                  pushed["digest"].get<std::string>() + "\n");
    auto arm = run(engine.docker("pull --platform linux/arm64 " + image + ":latest"));
    EXPECT_EQ(arm.status, 0) << arm.output;
    EXPECT_EQ(run(engine.docker("image inspect --format '{{.Architecture}}' " + image)).output, "arm64\n");
    auto missing = run(engine.docker("pull --platform linux/s390x " + image));
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("no matching manifest for linux/s390x in the manifest list entries"), std::string::npos)
        << missing.output;

    EXPECT_EQ(run(engine.docker("tag " + image + " mine:1")).status, 0);
    auto listed = run(engine.docker("images --format '{{.Repository}}:{{.Tag}}'"));
    EXPECT_NE(listed.output.find("mine:1\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(image + ":latest\n"), std::string::npos) << listed.output;
    auto history = run(engine.docker("history --format '{{.CreatedBy}}' mine:1"));
    EXPECT_EQ(history.output, "ADD fixture\nADD busybox\n");
    auto info = run(engine.docker("info --format '{{.Images}}'"));
    EXPECT_EQ(info.output, "2\n");

    // The tag and the pulls are events on the engine's bus.
    auto events = run(engine.docker("events --since 0 --until " + std::to_string(::time(nullptr) + 1) +
                                    " --filter type=image --filter event=tag --format '{{.Action}} {{.Actor.Attributes.name}}'"));
    EXPECT_EQ(events.output, "tag mine:1\n") << events.output;

    auto untag = run(engine.docker("rmi mine:1"));
    EXPECT_EQ(untag.output, "Untagged: mine:1\n") << untag.output;
    EXPECT_EQ(run(engine.docker("rmi " + image)).status, 0);
    auto pruned = run(engine.docker("image prune -a -f"));
    EXPECT_EQ(pruned.status, 0) << pruned.output;
    EXPECT_EQ(run(engine.docker("images -q")).output, "");
    EXPECT_EQ(blobNames(scratch.path / "root"), baseline);
    auto none = run(engine.docker("image inspect nothing"));
    EXPECT_NE(none.output.find("No such image: nothing"), std::string::npos) << none.output;
}

TEST_F(PullTest, PushesWhatItPulled) {
    LoopbackRegistry registry(scratch.path / "registry");
    ASSERT_TRUE(registry.running());
    auto pushed = nlohmann::json::parse(registry.push("t/bb", "latest", false));
    std::string id = pushed["amd64"]["id"].get<std::string>();
    std::string copy = registry.host() + "/copies/bb:v1";
    {
        EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        ASSERT_EQ(run(engine.docker("pull " + registry.host() + "/t/bb")).status, 0);
        ASSERT_EQ(run(engine.docker("tag " + registry.host() + "/t/bb " + copy)).status, 0);
        auto first = run(engine.docker("push " + copy));
        EXPECT_EQ(first.status, 0) << first.output;
        EXPECT_NE(first.output.find("Pushed"), std::string::npos) << first.output;
        EXPECT_NE(first.output.find("v1: digest: sha256:"), std::string::npos) << first.output;
        auto second = run(engine.docker("push " + copy));
        EXPECT_NE(second.output.find("Layer already exists"), std::string::npos) << second.output;
        EXPECT_EQ(second.output.find("Pushed"), std::string::npos) << second.output;
        auto digests = run(engine.docker("image inspect --format '{{json .RepoDigests}}' " + copy));
        EXPECT_NE(digests.output.find(registry.host() + "/copies/bb@sha256:"), std::string::npos) << digests.output;
        auto absent = run(engine.docker("push " + registry.host() + "/nothing/here"));
        EXPECT_NE(absent.output.find("An image does not exist locally with the tag: " + registry.host() + "/nothing/here"),
                  std::string::npos)
            << absent.output;
    }
    // A fresh engine folder pulls the pushed copy back as the same image.
    EngineProcess fresh(scratch.path / "root2", scratch.path / "docker2.sock");
    ASSERT_TRUE(fresh.answering()) << fresh.log();
    ASSERT_EQ(run(fresh.docker("pull " + copy)).status, 0);
    EXPECT_EQ(run(fresh.docker("image inspect --format '{{.Id}}' " + copy)).output, id + "\n");
}

TEST_F(PullTest, DockerHubNamesGoToTheMirror) {
    LoopbackRegistry registry(scratch.path / "registry");
    ASSERT_TRUE(registry.running());
    ASSERT_FALSE(registry.push("library/busybox", "latest", false).empty());
    ::setenv("BRISEL_DOCKERHUB_MIRROR", registry.host().c_str(), 1);
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ::unsetenv("BRISEL_DOCKERHUB_MIRROR");
    ASSERT_TRUE(engine.answering()) << engine.log();
    auto pulled = run(engine.docker("pull busybox"));
    EXPECT_EQ(pulled.status, 0) << pulled.output;
    EXPECT_NE(pulled.output.find("Downloaded newer image for busybox:latest"), std::string::npos) << pulled.output;
    EXPECT_EQ(run(engine.docker("images --format '{{.Repository}}:{{.Tag}}'")).output, "busybox:latest\n");
    auto absent = run(engine.docker("pull nothing-here"));
    EXPECT_NE(absent.status, 0);
    EXPECT_NE(absent.output.find("manifest for nothing-here:latest not found: manifest unknown"), std::string::npos)
        << absent.output;
}

TEST_F(PullTest, BearerSignIn) {
    LoopbackRegistry registry(scratch.path / "registry", "brisel", "s3cret", LoopbackRegistry::SignIn::bearer);
    ASSERT_TRUE(registry.running());
    ASSERT_FALSE(registry.push("t/private", "latest", false).empty());
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    std::string config = "DOCKER_CONFIG=" + (scratch.path / "client").string() + " ";
    std::string image = registry.host() + "/t/private";

    // A stranger's token grants nothing: the registry's second refusal is the pull's answer.
    auto anonymous = run(config + engine.docker("pull " + image));
    EXPECT_NE(anonymous.status, 0);
    EXPECT_NE(anonymous.output.find("pull access denied for " + image + ", repository does not exist or may require 'docker login'"),
              std::string::npos)
        << anonymous.output;
    auto wrong = run(config + engine.docker("login -u brisel -p wrong " + registry.host()));
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(run(config + engine.docker("login -u brisel -p s3cret " + registry.host())).status, 0);
    auto pulled = run(config + engine.docker("pull " + image));
    EXPECT_EQ(pulled.status, 0) << pulled.output;
    EXPECT_NE(pulled.output.find("Pull complete"), std::string::npos) << pulled.output;
    // Pushing signs in again for the push scope.
    ASSERT_EQ(run(config + engine.docker("tag " + image + " " + registry.host() + "/t/copy")).status, 0);
    auto pushed = run(config + engine.docker("push " + registry.host() + "/t/copy"));
    EXPECT_EQ(pushed.status, 0) << pushed.output;
    EXPECT_NE(pushed.output.find("latest: digest: sha256:"), std::string::npos) << pushed.output;
}

TEST_F(PullTest, BasicSignIn) {
    LoopbackRegistry registry(scratch.path / "registry", "brisel", "s3cret");
    ASSERT_TRUE(registry.running());
    ASSERT_FALSE(registry.push("t/private", "latest", false).empty());
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    std::string config = "DOCKER_CONFIG=" + (scratch.path / "client").string() + " ";
    std::string image = registry.host() + "/t/private";

    auto anonymous = run(config + engine.docker("pull " + image));
    EXPECT_NE(anonymous.status, 0);
    EXPECT_NE(anonymous.output.find("the registry needs an account; docker login " + registry.host() + " first"),
              std::string::npos)
        << anonymous.output;
    auto wrong = run(config + engine.docker("login -u brisel -p wrong " + registry.host()));
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.output.find("unauthorized: incorrect username or password"), std::string::npos) << wrong.output;
    auto right = run(config + engine.docker("login -u brisel -p s3cret " + registry.host()));
    EXPECT_EQ(right.status, 0) << right.output;
    EXPECT_NE(right.output.find("Login Succeeded"), std::string::npos) << right.output;
    auto pulled = run(config + engine.docker("pull " + image));
    EXPECT_EQ(pulled.status, 0) << pulled.output;
    EXPECT_NE(pulled.output.find("Pull complete"), std::string::npos) << pulled.output;
}

}  // namespace
}  // namespace brisel::containers

namespace brisel::containers {
namespace {

// A registry of ours that misbehaves on purpose (fake_registry.py).
struct FakeRegistry {
    explicit FakeRegistry(int port) : host("127.0.0.1:" + std::to_string(port)) {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/python3", "python3", BRISEL_ENGINE_TESTS_FOLDER "/fake_registry.py", std::to_string(port).c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 250 && run("curl -sf -o /dev/null http://" + host + "/v2/").status != 0; ++i) ::usleep(20000);
    }
    ~FakeRegistry() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
    std::string host;
};

TEST(HostileRegistry, RefusesWhatDoesNotAddUp) {
    ScratchFolder scratch("hostile");
    FakeRegistry registry(testing::freeLoopbackPort());
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    const struct {
        const char* repository;
        const char* message;
    } cases[] = {
        {"wrongconfig", "The registry sent sha256:"},
        {"wronglayer", "The registry sent layer sha256:"},
        {"oversize", "The registry sent layer sha256:"},
        {"swapped", "The registry sent manifest sha256:"},
        {"limited", "toomanyrequests: the registry limits pulls; try again later, or docker login"},
        {"down", "The registry answered 503 for " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repository);
        auto pulled = run(engine.docker("pull " + registry.host + "/" + c.repository));
        EXPECT_NE(pulled.status, 0);
        EXPECT_NE(pulled.output.find(c.message), std::string::npos) << pulled.output;
    }
    // Nothing of the refused pulls stays behind.
    EXPECT_TRUE(fs::is_empty(scratch.path / "root" / "Blobs"));
    EXPECT_EQ(run(engine.docker("images -q")).output, "");
}

TEST(HostileRegistry, AClientThatLeavesStopsThePull) {
    ScratchFolder scratch("leaving");
    FakeRegistry registry(testing::freeLoopbackPort());
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    // The layer takes about 13 s to trickle out; the client gives up after 2 (SIGINT, as Ctrl-C does).
    auto interrupted = run("timeout -s INT 2 " + engine.docker("pull " + registry.host + "/slow"));
    EXPECT_NE(interrupted.status, 0);
    bool empty = false;
    for (int i = 0; i < 100 && !empty; ++i) {
        empty = fs::is_empty(scratch.path / "root" / "Blobs");
        if (!empty) ::usleep(50000);
    }
    EXPECT_TRUE(empty) << "blobs of the stopped pull stay";
    EXPECT_EQ(run(engine.docker("images -q")).output, "");
}

}  // namespace
}  // namespace brisel::containers
