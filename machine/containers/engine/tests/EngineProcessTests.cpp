#include "machine/containers/engine/tests/EngineHarness.h"

#include "app/containers/ContainerEngineFailure.h"
#include "foundation/AtomicFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::run;
using testing::ScratchFolder;

std::optional<ContainerEngineFailure> failureIn(const fs::path& root) {
    std::error_code error;
    if (!fs::exists(root / "engine-status.json", error)) return std::nullopt;
    return ContainerEngineFailure::parse(readFileContents(root / "engine-status.json"));
}

TEST(EngineProcess, AnswersTheDockerClient) {
    ScratchFolder scratch("engine-client");
    EngineProcess engine(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(engine.answering()) << engine.log();
    EXPECT_NE(engine.log().find("DOCKER_HOST=unix://" + (scratch.path / "docker.sock").string()), std::string::npos);
    EXPECT_NE(engine.log().find("unix://" + (scratch.path / "buildkit.sock").string()), std::string::npos);
    for (const char* folder : {"Blobs", "Bundles", "Logs", "Transfers"}) EXPECT_TRUE(fs::is_directory(scratch.path / "root" / folder));

    auto version = run(engine.docker("version --format '{{.Server.Version}} {{.Server.APIVersion}} {{.Server.Os}}'"));
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output, "29.0.0-brisel 1.52 linux\n");

    auto info = run(engine.docker("info --format '{{.OperatingSystem}} {{.Driver}} {{.CgroupVersion}} {{.Swarm.LocalNodeState}}'"));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output, "Brisel overlayfs 2 inactive\n");

    std::string curl = "curl -s --unix-socket " + engine.socket().string() + " ";
    EXPECT_EQ(run(curl + "http://engine/v1.47/_ping").output, "OK");
    auto head = run(curl + "-I http://engine/_ping");
    EXPECT_NE(head.output.find("Content-Length: 2"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Swarm: inactive"), std::string::npos) << head.output;
    // A chunked body is read and dropped; the answer still comes.
    auto chunked = run(curl + "-X POST -H 'Transfer-Encoding: chunked' --data-binary @/etc/hostname -w ' %{http_code}' "
                              "http://engine/plugins/pull");
    EXPECT_EQ(chunked.output, "{\"message\":\"page not found\"}\n 404");
    EXPECT_NE(readFileContents(scratch.path / "root" / "unsupported.log").find(" POST /plugins/pull\n"), std::string::npos);

    auto status = nlohmann::json::parse(run(curl + "http://engine/_brisel").output);
    EXPECT_EQ(status["vm"], "stopped");
    EXPECT_EQ(status["restartPending"], false);

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(fs::exists(engine.socket()));
    EXPECT_NE(engine.log().find("Brisel's container engine: stopping (asked to)"), std::string::npos);
}

TEST(EngineProcess, OneEnginePerFolderAndSocket) {
    ScratchFolder scratch("engine-twice");
    EngineProcess first(scratch.path / "root", scratch.path / "docker.sock");
    ASSERT_TRUE(first.answering()) << first.log();

    // Same folder: refused before any socket is looked at (this socket is free).
    EngineProcess sameFolder(scratch.path / "root", scratch.path / "other.sock");
    EXPECT_EQ(sameFolder.wait(), 1);
    EXPECT_NE(sameFolder.log().find("Brisel's container engine: Another container engine already uses"), std::string::npos)
        << sameFolder.log();
    auto failure = failureIn(scratch.path / "root");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ContainerEngineFailure::Code::folderInUse);

    // Another folder on the same socket: refused, and in service mode the status is 0.
    EngineProcess sameSocket(scratch.path / "root2", scratch.path / "docker.sock",
                             {"--service", "--log", (scratch.path / "engine2.log").string()});
    EXPECT_EQ(sameSocket.wait(), 0);
    failure = failureIn(scratch.path / "root2");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ContainerEngineFailure::Code::socketInUse);
    std::string log = readFileContents(scratch.path / "engine2.log");
    EXPECT_NE(log.find("Brisel's container engine starting, pid"), std::string::npos) << log;
    EXPECT_NE(log.find("Another container engine already runs on"), std::string::npos) << log;

    // Once the first has gone, a start succeeds and clears the old failure.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EngineProcess again(scratch.path / "root2", scratch.path / "docker.sock");
    EXPECT_TRUE(again.answering()) << again.log();
    EXPECT_FALSE(failureIn(scratch.path / "root2"));
}

TEST(EngineProcess, SocketPathLengthsAndStaleSockets) {
    ScratchFolder scratch("engine-paths");
    // A socket path of exactly 103 bytes whose BuildKit neighbour is 104: refused for that one.
    std::string folder = scratch.path.string() + "/";
    auto pathOf = [&](size_t length, const std::string& name) {
        return folder + std::string(length - folder.size() - name.size() - 1, 'p') + "/" + name;
    };
    std::string tooLongBuildKit = pathOf(102, "docker.sock");
    fs::create_directories(fs::path(tooLongBuildKit).parent_path());
    EngineProcess refused(scratch.path / "root", tooLongBuildKit);
    EXPECT_EQ(refused.wait(), 1);
    auto failure = failureIn(scratch.path / "root");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, ContainerEngineFailure::Code::socketPathTooLong);
    EXPECT_NE(failure->message.find("buildkit.sock"), std::string::npos) << failure->message;

    // 103 bytes for both (no "docker" in the name): accepted, over a stale socket file.
    std::string exact = pathOf(103, "engine-1.sock");  // as long as "buildkit.sock"
    fs::create_directories(fs::path(exact).parent_path());
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, exact.data(), exact.size());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    EngineProcess accepted(scratch.path / "root", exact);
    EXPECT_TRUE(accepted.answering()) << accepted.log();
    EXPECT_FALSE(failureIn(scratch.path / "root"));
}

TEST(EngineProcess, FolderMustBeShared) {
    ScratchFolder scratch("engine-unshared");
    EngineProcess refused("/srv/brisel-not-shared", scratch.path / "docker.sock");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.log().find("couldn't be made at /srv/brisel-not-shared: The container engine's folder must be in "
                                 "your home folder or a temporary folder"),
              std::string::npos)
        << refused.log();
    EXPECT_FALSE(fs::exists("/srv/brisel-not-shared"));
}

}  // namespace
}  // namespace brisel::containers
