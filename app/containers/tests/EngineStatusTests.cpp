#include "app/containers/ContainerEngineFailure.h"
#include "app/containers/ContainerEngineStatus.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/tests/ScriptedEngine.h"
#include "foundation/JSONRecord.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedEngine;

const std::string statusBody =
    R"j({"build": "1.2 (345)", "executable": "/opt/brisel/BriselMachine", "pid": 4242, "vm": "running", "vmFiles": 3,)j"
    R"j( "containersRunning": 2, "restartPending": false, "memoryMB": 2048, "extra": [1]})j";

std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ContainerEngineStatus, ReadsTheEnginesAnswer) {
    ScriptedEngine engine(answer(200, statusBody));
    auto status = ContainerEngineStatus::fetch(engine.socket(), 2);
    EXPECT_EQ(engine.request().substr(0, 26), "GET /_brisel HTTP/1.1\r\nHos");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, 4242);
    EXPECT_EQ(status->vm, ContainerEngineStatus::VMState::running);
    EXPECT_EQ(status->memoryMB, 2048);
    EXPECT_EQ(status->cpus, std::nullopt);
    EXPECT_EQ(status->footprint, std::nullopt);
    EXPECT_EQ(ContainerEngineStatus::decode(status->encode()), *status);
    EXPECT_EQ(status->encode().find("footprint"), std::string::npos);

    ContainerEngineStatus other = *status;
    other.footprint = 1;
    EXPECT_NE(other, *status);

    const std::pair<std::string, std::string> broken[] = {
        {R"("vm": "running")", R"("vm": "paused")"},
        {R"("restartPending": false)", R"("unrelated": 0)"},
        {R"("pid": 4242)", R"("pid": 4294967296)"},
        {R"("vmFiles": 3)", R"("vmFiles": "3")"},
    };
    for (const auto& [from, to] : broken) {
        std::string text = statusBody;
        text.replace(text.find(from), from.size(), to);
        EXPECT_THROW(ContainerEngineStatus::decode(text), JSONRecord::Failure) << text;
    }
}

TEST(ContainerEngineStatus, AnEngineThatIsntRunningIsNoFailure) {
    const fs::path folder = testing::temporaryFolder();
    EXPECT_EQ(ContainerEngineStatus::fetch(folder / "docker.sock", 2), std::nullopt);
    EXPECT_NO_THROW(requestEngineRestart(folder / "docker.sock"));
    const int deaf = testing::listenOn(folder / "deaf.sock", false);
    EXPECT_EQ(ContainerEngineStatus::fetch(folder / "deaf.sock", 2), std::nullopt);
    ::close(deaf);
    fs::remove_all(folder);
}

TEST(ContainerEngineStatus, StatusesTheAppDoesntExpect) {
    {
        ScriptedEngine engine(answer(204, ""));
        try {
            ContainerEngineStatus::fetch(engine.socket(), 2);
            ADD_FAILURE();
        } catch (const ContainerError& error) {
            EXPECT_STREQ(error.what(), "The container engine answered 204 for its status.");
            EXPECT_EQ(error.status(), 500);
        }
    }
    {
        ScriptedEngine engine(answer(204, ""));
        EXPECT_NO_THROW(requestEngineRestart(engine.socket()));
        EXPECT_EQ(engine.request().substr(0, 31), "POST /_brisel/restart HTTP/1.1\r");
    }
    {
        ScriptedEngine engine(answer(500, "{}"));
        try {
            requestEngineRestart(engine.socket());
            ADD_FAILURE();
        } catch (const ContainerError& error) {
            EXPECT_STREQ(error.what(), "The container engine answered 500 to a restart.");
        }
    }
    {
        // Silent past the time limit: the connection's own failure.
        ScriptedEngine engine("", true);
        EXPECT_THROW(ContainerEngineStatus::fetch(engine.socket(), -1), DockerClientError);
    }
    {
        ScriptedEngine engine(answer(200, "{"));
        EXPECT_THROW(ContainerEngineStatus::fetch(engine.socket(), 2), FoundationError);
    }
}

TEST(ContainerEngineFailure, ReadsOnlyWholeRecords) {
    for (const char* text : {R"({"code": "setup", "message": "m"})", R"({"code": "other", "message": "m", "time": 1})",
                             R"({"code": "setup", "message": "m", "time": "1"})", "[", "",
                             R"({"code": "setup", "message": "m", "time": 1, "x": [[[[[[]]]]]]})"}) {
        if (std::string(text).find("[[[") != std::string::npos) {
            EXPECT_TRUE(ContainerEngineFailure::parse(text)) << text;
            continue;
        }
        EXPECT_EQ(ContainerEngineFailure::parse(text), std::nullopt) << text;
    }
    std::string deep = R"({"code": "setup", "message": "m", "time": 1, "x": )" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    EXPECT_EQ(ContainerEngineFailure::parse(deep), std::nullopt);
}

}  // namespace
}  // namespace brisel
