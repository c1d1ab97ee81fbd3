#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/HTTPConnection.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

// The engine serving one connection of a socket pair; the test is the client.
struct ServedConnection {
    explicit ServedConnection(DockerEngine& engine) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        client = ends[1];
        auto connection = std::make_shared<HTTPConnection>(ends[0]);
        thread = std::thread([&engine, connection] { engine.serve(connection); });
    }
    ~ServedConnection() {
        ::shutdown(client, SHUT_RDWR);
        thread.join();
        ::close(client);
    }
    void send(const std::string& bytes) { ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // Everything until the engine closes the connection, or until `until` has come.
    std::string receive(const std::string& until = "") {
        std::string out;
        char buffer[65536];
        while (until.empty() || out.find(until) == std::string::npos) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            out.append(buffer, size_t(got));
        }
        return out;
    }
    int client = -1;
    std::thread thread;
};

struct RouterTest : ::testing::Test {
    testing::ScratchFolder scratch{"router"};
    DockerEngine engine{ContainerPaths{scratch.path}, {}};
};

TEST_F(RouterTest, AnswersItsOwnRoutes) {
    const struct {
        const char* request;
        const char* status;
        const char* body;
    } cases[] = {
        {"GET /v1.47/_ping HTTP/1.1", "HTTP/1.1 200 OK", "\r\n\r\nOK"},
        {"POST /swarm/leave HTTP/1.1", "HTTP/1.1 503 Service Unavailable", "{\"message\":\"This node is not part of a swarm\"}\n"},
        {"GET /v1.43/nodes HTTP/1.1", "HTTP/1.1 503 Service Unavailable", "This node is not a swarm manager. Use \\\"docker swarm init\\\""},
        {"GET /vabc/_ping HTTP/1.1", "HTTP/1.1 404 Not Found", "{\"message\":\"page not found\"}\n"},
        {"DELETE /_ping HTTP/1.1", "HTTP/1.1 404 Not Found", "page not found"},
        {"GET /_brisel/sandboxes/x HTTP/1.1", "HTTP/1.1 404 Not Found", "sandboxes aren't available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ServedConnection connection(engine);
        connection.send(std::string(c.request) + "\r\nConnection: close\r\n\r\n");
        std::string answer = connection.receive();
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    }
    std::string log = readFileContents(scratch.path / "unsupported.log");
    EXPECT_NE(log.find(" GET /vabc/_ping\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" DELETE /_ping\n"), std::string::npos) << log;
}

TEST_F(RouterTest, KeepsConnectionsForTheNextRequest) {
    ServedConnection connection(engine);
    // HTTP/1.0 without a connection header, a HEAD, and a chunked body sent ahead: all on one connection.
    connection.send("GET /_ping HTTP/1.0\r\n\r\n"
                    "HEAD /version HTTP/1.1\r\n\r\n"
                    "POST /plugins HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\r\n0\r\n\r\n"
                    "GET /_ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string answers = connection.receive();
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK"), 0u);
    auto head = answers.find("Content-Type: application/json\r\nContent-Length: ");
    ASSERT_NE(head, std::string::npos) << answers;
    // The HEAD answer carries the length of the body it leaves out: the next thing is the 404's head.
    auto end = answers.find("\r\n\r\n", head);
    EXPECT_EQ(answers.compare(end + 4, 22, "HTTP/1.1 404 Not Found"), 0) << answers;
    EXPECT_TRUE(answers.ends_with("\r\n\r\nOK")) << answers;
}

TEST_F(RouterTest, RestartIsAskedOnce) {
    engine.exitProcess = [](int) { FAIL() << "the engine must not quit within the test"; };
    {
        ServedConnection connection(engine);
        connection.send("POST /_brisel/restart HTTP/1.1\r\n\r\nPOST /_brisel/restart HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string answers = connection.receive();
        EXPECT_EQ(answers.find("HTTP/1.1 204 No Content"), 0u);
        EXPECT_NE(answers.find("HTTP/1.1 204 No Content", 10), std::string::npos);
    }
    EXPECT_EQ(engine.status()["restartPending"], true);
    EXPECT_TRUE(engine.shutdown(0));
    EXPECT_FALSE(engine.shutdown(75));  // a second stop does nothing
}

TEST(EngineRestart, QuitsWith75OnceIdleForTenSeconds) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    testing::ScratchFolder scratch("restart");
    DockerEngine engine{ContainerPaths{scratch.path}, {}};
    std::atomic<int> exitStatus{-1};
    engine.exitProcess = [&](int status) { exitStatus = status; };
    {
        ServedConnection connection(engine);
        connection.send("POST /_brisel/restart HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(connection.receive().find("HTTP/1.1 204"), 0u);
    }
    clock->advance(std::chrono::seconds(9));
    dispatch::settle();
    EXPECT_EQ(exitStatus.load(), -1);  // the restart request itself counts as activity for 10 s
    clock->advance(std::chrono::seconds(4));
    dispatch::settle();
    EXPECT_EQ(exitStatus.load(), 75);
    auto state = nlohmann::json::parse(readFileContents(scratch.path / "state.json"));
    EXPECT_EQ(state["QuietRestart"], true);
    EXPECT_FALSE(DockerEngine(ContainerPaths{scratch.path}, {}).startsContainers());
}

TEST_F(RouterTest, VersionAndInfo) {
    auto version = engine.version();
    EXPECT_EQ(version["ApiVersion"], "1.52");
    EXPECT_EQ(version["MinAPIVersion"], "1.24");
    EXPECT_EQ(version["Components"][0]["Details"]["Experimental"], "false");
    EXPECT_EQ(version["Experimental"], false);
    auto info = engine.info();
    EXPECT_EQ(info.size(), 50u);
    writeFileAtomically(scratch.path / "settings.json", R"({"memoryMB": 2048, "cpus": 3})");
    info = engine.info();
    EXPECT_EQ(info["NCPU"], 3);
    EXPECT_EQ(info["MemTotal"], int64_t(2048) * 1048576);
}

TEST(EngineSettings, VMResources) {
    testing::ScratchFolder scratch("resources");
    auto defaults = DockerEngine::vmResources(scratch.path, {});
    EXPECT_EQ(defaults.first, 4096);
    EXPECT_GE(defaults.second, 2);
    writeFileAtomically(scratch.path / "settings.json", R"({"memoryMB": 511, "cpus": 3})");
    EXPECT_EQ(DockerEngine::vmResources(scratch.path, {}).first, 4096);  // too small: ignored
    writeFileAtomically(scratch.path / "settings.json", R"({"memoryMB": 1024, "cpus": 3})");
    EXPECT_EQ(DockerEngine::vmResources(scratch.path, {}), std::make_pair(int64_t(1024), int64_t(3)));
    EXPECT_EQ(DockerEngine::vmResources(scratch.path, {std::nullopt, 8}), std::make_pair(int64_t(1024), int64_t(8)));
}

TEST(EngineArguments, ValuesFollowTheirOption) {
    std::vector<std::string> arguments = {"--root", "/a", "--memory", "--root", "/b", "--cpus"};
    EXPECT_EQ(DockerEngine::argumentValue(arguments, "--root"), "/a");
    EXPECT_EQ(DockerEngine::argumentValue(arguments, "--memory"), "--root");
    EXPECT_EQ(DockerEngine::argumentValue(arguments, "--cpus"), std::nullopt);
    EXPECT_EQ(DockerEngine::argumentValue(arguments, "--log"), std::nullopt);
}

TEST(DockerID, RandomHexIdentifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = makeDockerID();
        ASSERT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(DockerTime, ParsesNumbersAndISO8601) {
    auto half = parseDockerTime("1700000000.5");
    ASSERT_TRUE(half);
    EXPECT_EQ(dockerTime(*half), "2023-11-14T22:13:20.500Z");
    EXPECT_EQ(dockerTime(*parseDockerTime("2023-11-14T22:13:20.250Z")), "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(dockerTime(*parseDockerTime("2023-11-14T22:13:20Z")), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(parseDockerTime("word"), std::nullopt);
    EXPECT_EQ(parseDockerTime(""), std::nullopt);
}

}  // namespace
}  // namespace brisel::containers
