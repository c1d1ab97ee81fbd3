#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/tests/ScriptedEngine.h"
#include "foundation/FoundationError.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Reason = ContainersStore::Failure::Reason;
using ContainersStore::Failure;

template <class E>
std::exception_ptr as(E error) {
    return std::make_exception_ptr(std::move(error));
}

TEST(ContainersStoreFailure, EngineErrorsAsReasonsAndSentences) {
    const struct {
        std::exception_ptr error;
        Reason reason;
        std::string message;
    } cases[] = {
        {as(DockerClientError::notRunning()), Reason::engineOff, "Containers stopped. Turn them on in Settings \xE2\x80\xBA Containers."},
        {as(DockerClientError::timedOut()), Reason::timedOut, "Containers didn't answer in time. Try again in a moment."},
        {as(DockerClientError::io("The container engine ended its answer early.")), Reason::other, "The container engine ended its answer early."},
        {as(DockerAPIError(409, "You cannot remove a running container x. Stop the Container is Running first")), Reason::running,
         "It's running. Stop it first, or choose Stop and Remove."},
        {as(DockerAPIError(409, "conflict: unable to delete x (must be forced) - image is being used by stopped container y")),
         Reason::inUse, "Remove the containers that use it first."},
        {as(DockerAPIError(404, "No such container: web")), Reason::notFound, "It's gone already, as when it was removed with the docker command."},
        {as(DockerAPIError(409, "Conflict. Something Else")), Reason::other, "Conflict. Something Else"},
        {as(DockerAPIError(500, "")), Reason::other, "Containers answered with an error."},
        {as(Failure(Reason::privateImage, "own words")), Reason::privateImage, "own words"},
    };
    for (const auto& c : cases) {
        auto [reason, message] = ContainersStore::errorText(c.error);
        EXPECT_EQ(reason, c.reason) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

TEST(ContainersStoreFailure, CreationsAndStarts) {
    EXPECT_EQ(ContainersStore::creationFailure(as(DockerAPIError(400, "Invalid container name (a b), only [a-zA-Z0-9]")), "nginx", "a b"),
              Failure(Reason::badName, "\xE2\x80\x9C" "a b\xE2\x80\x9D can't be a container's name. Use letters, digits, \xE2\x80\x9C_\xE2\x80\x9D, "
                                       "\xE2\x80\x9C.\xE2\x80\x9D and \xE2\x80\x9C-\xE2\x80\x9D, and start with a letter or a digit."));
    EXPECT_EQ(ContainersStore::creationFailure(as(DockerAPIError(400, "invalid name")), "nginx", std::nullopt).reason(), Reason::other);
    EXPECT_EQ(ContainersStore::creationFailure(as(DockerAPIError(409, "Conflict.")), "nginx", "web"),
              Failure(Reason::nameInUse, "Another container is named \xE2\x80\x9Cweb\xE2\x80\x9D. Choose another name."));
    EXPECT_EQ(ContainersStore::creationFailure(as(DockerAPIError(409, "Conflict.")), "nginx", std::nullopt).reason(), Reason::other);
    EXPECT_EQ(ContainersStore::creationFailure(as(DockerAPIError(404, "")), "nginx:1.27", std::nullopt),
              Failure(Reason::notFound, "The image \xE2\x80\x9Cnginx:1.27\xE2\x80\x9D isn't on this Mac any more. Choose Try Again to pull it again."));

    EXPECT_EQ(ContainersStore::startFailure(as(DockerAPIError(500, "driver failed programming external connectivity on endpoint web: "
                                                                   "Bind for 0.0.0.0:5432 failed: port is already allocated"))),
              Failure(Reason::portInUse, "Another app on this Mac uses port 5432. Quit it, then start the container again."));
    EXPECT_EQ(ContainersStore::startFailure(as(DockerAPIError(500, "listen tcp4 0.0.0.0:80: bind: x :80 failed: permission denied"))),
              Failure(Reason::other, "This Mac's ports below 1024 are reserved. Use one from 1024 to 65535."));
    EXPECT_EQ(ContainersStore::startFailure(as(DockerAPIError(500, "x :8080 failed: port is already allocated (other thing)"))),
              Failure(Reason::other, "x :8080 failed: port is already allocated (other thing)"));
    EXPECT_EQ(ContainersStore::startFailure(as(DockerClientError::notRunning())).reason(), Reason::engineOff);
}

TEST(ContainersStoreFailure, TheCreateRequest) {
    {
        testing::ScriptedEngine engine("HTTP/1.1 201 Created\r\nContent-Length: 26\r\n\r\n{\"Id\":\"abc\",\"Warnings\":[]}");
        ContainerCreation::Body body("nginx:1.27", {{" A ", "1"}, {"", "x"}}, {});
        DockerIDResponse answer = ContainersStore::createContainer("web", body, engine.socket());
        EXPECT_EQ(answer.id, "abc");
        const std::string request = engine.request();
        EXPECT_EQ(request.substr(0, 45), "POST /containers/create?name=web HTTP/1.1\r\nHo");
        EXPECT_NE(request.find(R"({"Env":["A=1"],"ExposedPorts":{},"HostConfig":{"PortBindings":{}},"Image":"nginx:1.27","OpenStdin":true,"Tty":true})"),
                  std::string::npos)
            << request;
    }
    {
        testing::ScriptedEngine engine("HTTP/1.1 409 Conflict\r\nContent-Length: 25\r\n\r\n{\"message\":\"Conflict. x\"}");
        EXPECT_THROW(ContainersStore::createContainer("web", ContainerCreation::Body("a", {}, {}), engine.socket()), DockerAPIError);
    }
    {
        testing::ScriptedEngine engine("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nnope");
        EXPECT_THROW(ContainersStore::createContainer("web", ContainerCreation::Body("a", {}, {}), engine.socket()), FoundationError);
    }
}

}  // namespace
}  // namespace brisel
