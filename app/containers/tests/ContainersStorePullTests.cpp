#include "app/containers/ContainersStorePull.h"
#include "app/containers/tests/ScriptedEngine.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

using Reason = ContainersStore::Failure::Reason;

DockerProgressMessage message(const char* json) { return DockerProgressMessage::decode(nlohmann::json::parse(json)); }

std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(ContainersStorePull, MessagesAndTheEnginesErrorInsideTheAnswer) {
    testing::ScriptedEngine engine(chunked("{\"status\":\"Pulling from team/app\",\"id\":\"1.0\"}\r\n\n"
                                           "not json\n"
                                           "{\"status\":\"Downloading\",\"id\":\"a1\",\"progressDetail\":{\"current\":5,\"total\":10}}\n"
                                           "{\"error\":\"first\",\"errorDetail\":{}}\n"
                                           "{\"status\":\"Pull complete\",\"id\":\"a1\"}\n"
                                           "{\"status\":\"never read: no line end\"}"));
    DockerStreamHandle handle;
    std::vector<std::string> statuses;
    try {
        ContainersStore::pull("team/app:1.0", engine.socket(), handle,
                              [&](const DockerProgressMessage& m) { statuses.push_back(m.status.value_or("")); });
        ADD_FAILURE();
    } catch (const DockerAPIError& error) {
        EXPECT_EQ(error, DockerAPIError(500, "first"));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Pulling from team/app", "Downloading", "Pull complete"}));
    EXPECT_TRUE(engine.request().starts_with("POST /images/create?fromImage=team%2Fapp%3A1.0 HTTP/1.1\r\n"));

    testing::ScriptedEngine missing(chunked("{\"error\":\"x\",\"errorDetail\":{\"message\":\"manifest unknown: manifest unknown\"}}\n"));
    try {
        ContainersStore::pull("team/app:9", missing.socket(), handle, [](const DockerProgressMessage&) {});
        ADD_FAILURE();
    } catch (...) {
        EXPECT_EQ(ContainersStore::pullFailure(std::current_exception(), "team/app:9", "en"),
                  ContainersStore::Failure(Reason::notFound, "There's no image \xE2\x80\x9Cteam/app:9\xE2\x80\x9D. Check its name and tag."));
    }

    testing::ScriptedEngine refused("HTTP/1.1 400 Bad Request\r\nContent-Length: 40\r\n\r\n{\"message\":\"invalid reference format x\"}");
    DockerStreamHandle another;
    EXPECT_THROW(ContainersStore::pull("UPPER", refused.socket(), another, [](const DockerProgressMessage&) {}), DockerAPIError);

    testing::ScriptedEngine silent("");
    DockerStreamHandle cancelled;
    cancelled.cancel();
    EXPECT_THROW(ContainersStore::pull("a", silent.socket(), cancelled, [](const DockerProgressMessage&) {}), dispatch::Cancelled);
    EXPECT_EQ(silent.request(), "");
}

TEST(ContainersStorePull, TheSheetsLines) {
    const std::string ref = "team/app:1.0";
    const struct {
        const char* json;
        std::optional<std::string> line;
    } cases[] = {
        {R"({"status": ""})", std::nullopt},
        {R"({"status": "Downloading", "id": "a1", "progressDetail": {"current": 1}})", std::nullopt},
        {R"({"status": "Downloading", "id": "a1", "progressDetail": {"current": 0, "total": 0}})", "a1: Downloading"},
        {R"({"status": "Pulling fs layer", "id": "a1"})", "Layer a1: downloading\xE2\x80\xA6"},
        {R"({"status": "Download complete", "id": "a1"})", "Layer a1: downloaded"},
        {R"({"status": "Already exists", "id": "a1"})", "Layer a1: already on this Mac"},
        {R"({"status": "Pull complete", "id": "a1"})", "Layer a1: done"},
        {R"({"status": "Digest: sha256:abc"})", std::nullopt},
        {R"({"status": "Pulling from team/app", "id": "1.0"})", "Pulling team/app:1.0\xE2\x80\xA6"},
        {R"({"status": "Status: Image is up to date for team/app:1.0"})", "team/app:1.0 is up to date."},
        {R"({"status": "Status: Downloaded newer image for team/app:1.0"})", "team/app:1.0 is pulled."},
        {R"({"status": "Verifying Checksum"})", "Verifying Checksum"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContainersStore::progressLine(message(c.json), ref), c.line) << c.json;
}

TEST(ContainersStorePull, FailuresAsSentences) {
    auto failure = [](std::exception_ptr error, const std::string& language = "en") {
        return ContainersStore::pullFailure(error, "team/app", language);
    };
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(400, "x"))).reason(), Reason::badName);
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, "invalid reference format"))).message(),
              "\xE2\x80\x9Cteam/app\xE2\x80\x9D isn't an image's name. Type one such as nginx or postgres:16.");
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, "pull access denied for team/app, repository does not exist or may "
                                                                   "require 'docker login'")))
                  .reason(),
              Reason::privateImage);
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, "No Matching Manifest for linux/arm64"))).reason(), Reason::notFound);
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, "disk full"))).message(), "The image couldn't be pulled. disk full");
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, "disk full")), "ja").message(), "The image couldn't be pulled.disk full");
    EXPECT_EQ(failure(std::make_exception_ptr(DockerAPIError(500, ""))).message(), "The image couldn't be pulled.");
    EXPECT_EQ(failure(std::make_exception_ptr(DockerClientError::notRunning())),
              ContainersStore::Failure(Reason::engineOff, "Containers stopped. Turn them on in Settings \xE2\x80\xBA Containers."));
    EXPECT_EQ(failure(std::make_exception_ptr(DockerClientError::io("The container engine ended its answer early."))).message(),
              "The image couldn't be pulled. The container engine ended its answer early.");
}

}  // namespace
}  // namespace brisel
