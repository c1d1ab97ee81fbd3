// Volumes and the state file, through the docker client and an engine that restarts.
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/tests/EngineHarness.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::run;
using testing::ScratchFolder;

TEST(DockerVolume, NameRule) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {{"db_1.backup-2", true}, {"ab", true}, {"a", false}, {"-data", false}, {"my vol", false},
                 {"donn\xC3\xA9" "es", false}, {"../x", false}, {"x/y", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isLocalVolumeName(c.name), c.valid) << c.name;
        if (!c.valid) EXPECT_THROW(checkLocalVolumeName(c.name), ContainerError);
    }
    // A stored record must still pass the rule: its name becomes a path in the VM.
    EXPECT_FALSE(DockerVolume::fromRecord(nlohmann::json{{"Name", "../../etc"}}));
    auto loaded = DockerVolume::fromRecord(nlohmann::json{{"Name", "data"}, {"CreatedAt", "word"}, {"Labels", {{"a", 1}, {"b", "c"}}}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->labels, (std::map<std::string, std::string>{{"b", "c"}}));
    EXPECT_FALSE(loaded->anonymous);
    EXPECT_EQ(loaded->document()["Mountpoint"], "/data/volumes/data/_data");
    EXPECT_TRUE(loaded->document()["Options"].is_null());
}

TEST(Volumes, LifecycleThroughTheDockerClient) {
    ScratchFolder scratch("volumes");
    fs::path root = scratch.path / "root";
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_EQ(run(engine.docker("volume create --label team=x data")).output, "data\n");
        auto again = run(engine.docker("volume create --label team=y data"));
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(run(engine.docker("volume inspect --format '{{.Labels.team}} {{.Mountpoint}} {{.Driver}}' data")).output,
                  "x /data/volumes/data/_data local\n");
        auto anonymous = run(engine.docker("volume create"));
        EXPECT_EQ(anonymous.output.size(), 65u) << anonymous.output;
        auto bad = run(engine.docker("volume create 'my vol'"));
        EXPECT_NE(bad.output.find("includes invalid characters for a local volume name"), std::string::npos) << bad.output;
        auto plugin = run(engine.docker("volume create -d nfs other"));
        EXPECT_NE(plugin.output.find("error looking up volume plugin nfs: plugin \"nfs\" not found"), std::string::npos) << plugin.output;
        EXPECT_EQ(run(engine.docker("volume ls -q --filter label=team=x")).output, "data\n");
        EXPECT_EQ(run(engine.docker("volume ls -q --filter dangling=false")).output, "");
        auto missing = run(engine.docker("volume rm nothing"));
        EXPECT_NE(missing.output.find("get nothing: no such volume"), std::string::npos) << missing.output;
        EXPECT_EQ(run(engine.docker("volume rm -f nothing")).status, 0);
        // Prune takes the anonymous volume only.
        auto pruned = run(engine.docker("volume prune -f"));
        EXPECT_NE(pruned.output.find(anonymous.output.substr(0, 64)), std::string::npos) << pruned.output;
        EXPECT_EQ(run(engine.docker("volume ls -q")).output, "data\n");
        EXPECT_NE(engine.log().find("volume data made, asked by docker "), std::string::npos) << engine.log();
    }
    // The volume outlives the engine; a removal while the VM is off waits in pending-removals.
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_EQ(run(engine.docker("volume ls -q")).output, "data\n");
        EXPECT_EQ(run(engine.docker("volume rm data")).status, 0);
        EXPECT_EQ(run(engine.docker("volume ls -q")).output, "");
    }
    std::string pending = readFileContents(root / "pending-removals");
    EXPECT_NE(pending.find("/data/volumes/data\n"), std::string::npos) << pending;
}

TEST(Volumes, StateFileIsKeptWhenUnreadableAndListsSurvive) {
    ScratchFolder scratch("state");
    fs::path root = scratch.path / "root";
    fs::create_directories(root);
    writeFileAtomically(root / "state.json", "{ not json");
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_NE(engine.log().find("state.json couldn't be read; it was set aside as"), std::string::npos) << engine.log();
        EXPECT_EQ(run(engine.docker("volume create kept")).status, 0);
    }
    bool asideKept = false;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("state.json.unreadable-"))
            asideKept = readFileContents(entry.path()) == "{ not json";
    EXPECT_TRUE(asideKept);

    // A whole container record comes back, one without its id, name and images is dropped; a stored
    // volume with a bad name stays out.
    auto state = nlohmann::json::parse(readFileContents(root / "state.json"));
    EXPECT_EQ(state["QuietRestart"], false);
    nlohmann::json container = {{"Id", std::string(64, 'c')}, {"Name", "web"}, {"Image", "web:1"}, {"ImageID", "sha256:x"},
                                {"Created", "2026-01-02T03:04:05.000Z"}, {"Config", {{"Tty", true}}},
                                {"HostConfig", nlohmann::json::object()}, {"Networks", {{"bridge", nlohmann::json::array()}}},
                                {"Endpoints", nlohmann::json::object()}, {"State", "created"}, {"ExitCode", 0},
                                {"RestartCount", 0}, {"StoppedByClient", false}};
    state["containers"] = nlohmann::json::array({{{"Id", "c1"}, {"Anything", 1}}, container});
    state["networks"] = nlohmann::json::array({{{"Id", "n1"}, {"Name", "front"}}});
    state["volumes"].push_back({{"Name", "../../escape"}});
    writeFileAtomically(root / "state.json", state.dump());
    {
        EngineProcess engine(root, scratch.path / "docker.sock");
        ASSERT_TRUE(engine.answering()) << engine.log();
        EXPECT_EQ(run(engine.docker("volume ls -q")).output, "kept\n");
        EXPECT_EQ(run(engine.docker("volume create more")).status, 0);
    }
    auto saved = nlohmann::json::parse(readFileContents(root / "state.json"));
    EXPECT_EQ(saved["containers"], nlohmann::json::array({container}));
    ASSERT_EQ(saved["networks"].size(), 1u);
    EXPECT_EQ(saved["networks"][0]["Id"], "n1");
    EXPECT_EQ(saved["networks"][0]["Name"], "front");
    EXPECT_TRUE(saved["networks"][0].contains("Subnet"));  // given one at load
    EXPECT_EQ(saved["volumes"].size(), 2u);
}

}  // namespace
}  // namespace brisel::containers
