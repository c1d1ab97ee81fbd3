#include "app/containers/ContainersStoreLists.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/tests/ScriptedEngine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ContainersStore::Container;

DockerContainerSummary summary(const std::string& text) { return DockerContainerSummary::decode(json::parse(text)); }

TEST(ContainersStoreLists, ContainersAsShown) {
    EXPECT_EQ(Container::make(summary("{}")), std::nullopt);
    const struct {
        std::string state, status;
        Container::State shown;
        std::optional<int64_t> exitCode;
        std::optional<std::string> health;
    } cases[] = {
        {"exited", "Exited (137) 3 minutes ago", Container::State::exited, 137, std::nullopt},
        {"exited", "Exited", Container::State::exited, std::nullopt, std::nullopt},
        {"dead", "Dead (x)", Container::State::dead, std::nullopt, std::nullopt},
        {"running", "Up 5 seconds (health: starting)", Container::State::running, std::nullopt, "starting"},
        {"running", "Up 2 hours (unhealthy)", Container::State::running, std::nullopt, "unhealthy"},
        {"running", "Up 2 hours (healthy)", Container::State::running, std::nullopt, "healthy"},
        {"paused", "Up 2 hours (Paused)", Container::State::paused, std::nullopt, std::nullopt},
        {"sleeping", "", Container::State::created, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto container = Container::make(summary(R"({"Id": "abc", "State": ")" + c.state + R"(", "Status": ")" + c.status + "\"}"));
        ASSERT_TRUE(container);
        EXPECT_EQ(container->state, c.shown) << c.status;
        EXPECT_EQ(container->exitCode, c.exitCode) << c.status;
        EXPECT_EQ(container->health, c.health) << c.status;
    }
    auto web = Container::make(summary(R"({"Id": "abc", "Names": ["/web"], "State": "running", "Created": 5,
        "Labels": {"com.docker.compose.project": "site"}, "NetworkSettings": {"Networks": {"b": {}, "a": {}}},
        "Ports": [{"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"}]})"));
    EXPECT_EQ(web->name, "web");
    EXPECT_EQ(web->composeProject, "site");
    EXPECT_EQ(web->networks, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(web->ports.size(), 1u);
    EXPECT_TRUE(web->isRunning());
    EXPECT_EQ(web->image, "");
}

TEST(ContainersStoreLists, OrderAndTheShownValues) {
    ContainersStore::Lists lists;
    lists.containers = {summary(R"({"Id": "old", "Created": 10})"), summary(R"({"Id": "undated", "Created": 0})"),
                        summary(R"({"Id": "new", "Created": 20})"), summary(R"({"Id": "same", "Created": 10})"), summary("{}")};
    lists.images = DockerImageSummary::decodeList(json::parse(R"([
        {"Id": "sha256:0123456789abcdef", "RepoTags": ["<none>:<none>"], "Created": 3},
        {"Id": "sha256:2", "RepoTags": ["a:1", "b:2", "c:3"], "Created": 4, "Size": 99},
        {"RepoTags": ["no:id"]}])"));
    lists.volumes = DockerVolumeList::decode(json::parse(R"({"Volumes": [
        {"Name": "data10"}, {"Name": "Data2", "Driver": "nfs", "CreatedAt": "2024-01-02T03:04:05Z"},
        {"Name": ")" + std::string(64, 'a') + R"("}, {"Name": ")" + std::string(63, 'a') + R"(g"}, {"Driver": "local"}]})"))
                        .volumes.value();
    auto shown = ContainersStore::apply(lists);
    std::vector<std::string> ids;
    for (const auto& c : shown.containers) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "same", "undated"}));
    ASSERT_EQ(shown.images.size(), 2u);
    EXPECT_EQ(shown.images[0].title, "a:1 +2");
    EXPECT_EQ(shown.images[0].size, 99);
    EXPECT_EQ(shown.images[1].tags, std::vector<std::string>{});
    EXPECT_EQ(shown.images[1].name, "0123456789ab");
    EXPECT_EQ(shown.images[1].title, "0123456789ab");
    std::vector<std::string> volumes;
    for (const auto& v : shown.volumes) volumes.push_back(v.shortName + "/" + v.driver);
    EXPECT_EQ(volumes, (std::vector<std::string>{std::string(12, 'a') + "/local", std::string(63, 'a') + "g/local", "Data2/nfs",
                                                 "data10/local"}));
    EXPECT_TRUE(shown.volumes[2].created);
}

TEST(ContainersStoreLists, ReadingTheThreeLists) {
    // One engine answering the three requests in turn.
    std::vector<std::string> answers = {
        R"([{"Id": "c1", "State": "running"}])", R"([{"Id": "sha256:1"}])", R"({"Volumes": null})"};
    // A read makes three connections to one socket: a small loop serves them in turn.
    const fs::path folder = testing::temporaryFolder();
    const fs::path socket = folder / "docker.sock";
    int listener = testing::listenOn(socket);
    std::vector<std::string> paths;
    std::thread server([&] {
        for (const auto& body : answers) {
            int fd = ::accept(listener, nullptr, nullptr);
            std::string request;
            char piece[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t count = ::read(fd, piece, sizeof piece);
                if (count <= 0) break;
                request.append(piece, size_t(count));
            }
            paths.push_back(request.substr(0, request.find(" HTTP/")));
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    auto lists = ContainersStore::readLists(socket);
    server.join();
    ::close(listener);
    fs::remove_all(folder);
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /containers/json?all=1", "GET /images/json", "GET /volumes"}));
    EXPECT_EQ(lists.containers.size(), 1u);
    EXPECT_EQ(lists.images.size(), 1u);
    EXPECT_TRUE(lists.volumes.empty());

    testing::ScriptedEngine failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 21\r\n\r\n{\"message\":\"broken!\"}");
    try {
        ContainersStore::readLists(failing.socket());
        ADD_FAILURE();
    } catch (const DockerAPIError& error) {
        EXPECT_EQ(error, DockerAPIError(500, "broken!"));
    }
}

}  // namespace
}  // namespace brisel
