#include "app/containers/DockerSetup.h"
#include "shared/codingagents/DotFile.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class DockerSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-docker-setup-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        fs::create_directories(folder / "home");
        DotFile::setHomeFolder(folder / "home");
        setup.home = folder / "home";
        setup.environment = {{"PATH", "/nonexistent"}, {"DOCKER_CONFIG", (folder / "docker").string()}};
        setup.socket = folder / "run" / "docker.sock";
        setup.buildKitSocket = folder / "run" / "buildkit.sock";
        setup.homebrewPlugins = folder / "homebrew" / "cli-plugins";
        setup.defaultEngineSocket = folder / "var-run-docker.sock";
        setup.pause = [this](std::chrono::milliseconds step) { waited += step; };
    }
    void TearDown() override {
        DotFile::setHomeFolder(std::nullopt);
        fs::remove_all(folder);
    }
    std::string config() const { return readText(setup.configFile()); }

    fs::path folder;
    DockerSetup setup;
    std::chrono::milliseconds waited{0};
};

using Entry = DockerSetup::Status::Entry;
using Kind = DockerSetup::Status::State::Kind;

TEST_F(DockerSetupTest, LocationsFollowTheEnvironment) {
    EXPECT_EQ(setup.configFolder(), folder / "docker");
    EXPECT_EQ(setup.contextFolder("brisel"), folder / "docker/contexts/meta/ec3cba4cb98c8e314ff2054ba7896732da325a6fa8403f7fcdadf4260bdb596a");
    EXPECT_EQ(setup.builderFile(), folder / "docker/buildx/instances/brisel");
    setup.environment["DOCKER_CONFIG"] = "";
    EXPECT_EQ(setup.configFolder(), folder / "home/.docker");
    setup.environment["BUILDX_CONFIG"] = (folder / "bx").string();
    EXPECT_EQ(setup.builderLockFile(), folder / "bx/.lock");
    EXPECT_EQ(setup.configFile(), folder / "home/.docker/config.json");
    setup.testDockerConfig = folder / "library/Containers/docker-config";
    EXPECT_EQ(setup.configFile(), folder / "library/Containers/docker-config/config.json");
    EXPECT_EQ(setup.builderFile(), folder / "library/Containers/docker-config/buildx/instances/brisel");

    ContainerPaths paths{folder / "library" / "Containers"};
    DockerSetup made = DockerSetup::forPaths(paths, folder / "home", {}, true);
    EXPECT_EQ(made.buildKitSocket.filename().string(), "buildkit-" + paths.rootHash() + ".sock");
    EXPECT_EQ(made.testDockerConfig, paths.root / "docker-config");
    EXPECT_EQ(DockerSetup::forPaths(paths, folder / "home", {}, false).testDockerConfig, std::nullopt);
}

TEST_F(DockerSetupTest, StatusOfAnUntouchedFolder) {
    DockerSetup::Status status = setup.status();
    EXPECT_EQ(status.context, Entry::missing);
    EXPECT_EQ(status.builder, Entry::missing);
    EXPECT_EQ(status.currentContext, "default");
    EXPECT_EQ(status.configProblem, std::nullopt);
    EXPECT_EQ(status.otherEngine, std::nullopt);
    EXPECT_EQ(status.state().kind, Kind::notSetUp);
    writeText(setup.defaultEngineSocket, "");
    EXPECT_EQ(setup.status().otherEngine, "default");

    for (const char* current : {R"({"currentContext": ""})", R"({"currentContext": 5})"}) {
        writeText(setup.configFile(), current);
        EXPECT_EQ(setup.status().currentContext, "default") << current;
    }
    writeText(setup.configFile(), "\xEF\xBB\xBF{}");
    EXPECT_EQ(setup.status().configProblem,
              "Brisel can't change " + (folder / "docker/config.json").string() +
                  ": it isn't valid JSON, so docker can't read it either. Fix it or move it, then try again.");
    EXPECT_THROW(setup.setUp(true), DockerSetup::Problem);
    EXPECT_FALSE(fs::exists(setup.contextFile()));
}

TEST_F(DockerSetupTest, SetUpThenRemoveGivesTheOldContextBack) {
    // The user's context, made as docker makes one, and a two-space settings file with a final line feed.
    writeText(setup.contextFolder("desktop-linux") / "meta.json", R"({"Name":"desktop-linux"})");
    const std::string original = "{\n  \"auths\": {},\n  \"currentContext\": \"desktop-linux\",\n  \"x-unknown\": [1.50]\n}\n";
    writeText(setup.configFile(), original);

    setup.setUp(true);
    EXPECT_EQ(config(), "{\n  \"auths\": {},\n  \"currentContext\": \"brisel\",\n  \"x-unknown\": [\n    1.50\n  ]\n}\n");
    EXPECT_EQ(readText(setup.contextFile()),
              "{\"Name\":\"brisel\",\"Metadata\":{\"Description\":\"Brisel's containers. Turn them on in Brisel \xE2\x80\xBA "
              "Settings \xE2\x80\xBA Containers.\",\"BriselPrevious\":\"desktop-linux\"},\"Endpoints\":{\"docker\":{\"Host\":\"unix://" +
                  setup.socket.string() + "\",\"SkipTLSVerify\":false}}}");
    EXPECT_EQ(fs::status(setup.builderFile()).permissions() & fs::perms::all, fs::perms(0600));
    DockerSetup::Status status = setup.status();
    EXPECT_EQ(status.context, Entry::current);
    EXPECT_EQ(status.builder, Entry::current);
    EXPECT_EQ(status.previousContext, "desktop-linux");
    EXPECT_EQ(status.state().kind, Kind::inUse);

    setup.setUp(true);  // again, with brisel current: the first previous context stays
    EXPECT_EQ(setup.previousContext(), "desktop-linux");

    EXPECT_EQ(setup.remove(), "desktop-linux");
    EXPECT_FALSE(fs::exists(setup.contextFolder("brisel")));
    EXPECT_FALSE(fs::exists(setup.builderFile()));
    EXPECT_EQ(setup.status().state().kind, Kind::notSetUp);

    // Gone meanwhile: docker goes back to "default".
    setup.setUp(true);
    fs::remove_all(setup.contextFolder("desktop-linux"));
    EXPECT_EQ(setup.remove(), "default");
    EXPECT_EQ(config(), "{\n  \"auths\": {},\n  \"x-unknown\": [\n    1.50\n  ]\n}\n");

    // Not using brisel: the settings file is left alone.
    writeText(setup.configFile(), original);
    setup.setUp(false);
    EXPECT_EQ(config(), original);
    EXPECT_EQ(setup.status().state(), (DockerSetup::Status::State{Kind::otherContext, "desktop-linux"}));
    EXPECT_EQ(setup.remove(), "desktop-linux");
    EXPECT_EQ(config(), original);
}

TEST_F(DockerSetupTest, OutdatedEntries) {
    setup.setUp(false);
    DockerSetup moved = setup;
    moved.socket = folder / "elsewhere" / "docker.sock";
    EXPECT_EQ(moved.status().context, Entry::outdated);
    EXPECT_EQ(moved.status().state().kind, Kind::outdated);
    writeText(setup.builderFile(), R"({"Driver":"docker-container","Nodes":[{"Endpoint":"unix://x"}]})");
    EXPECT_EQ(setup.status().builder, Entry::outdated);
    writeText(setup.builderFile(), R"({"Driver":"remote","Nodes":[]})");
    EXPECT_EQ(setup.status().builder, Entry::outdated);
    writeText(setup.builderFile(), "{");
    EXPECT_EQ(setup.status().builder, Entry::outdated);
}

TEST_F(DockerSetupTest, HomebrewPluginsAndTheCredentialHelper) {
    fs::create_directories(setup.homebrewPlugins);
    writeText(setup.homebrewPlugins / "docker-buildx", "#!/bin/sh\n");
    fs::permissions(setup.homebrewPlugins / "docker-buildx", fs::perms(0755));
    writeText(setup.configFile(), R"({"credsStore": "nothere"})");
    DockerSetup::Status status = setup.status();
    EXPECT_TRUE(status.needsHomebrewPlugins);
    EXPECT_EQ(status.missingPlugins, std::vector<std::string>{"compose"});  // buildx is in Homebrew's folder
    EXPECT_EQ(status.missingCredentialHelper, "docker-credential-nothere");
    writeText(folder / "home/.docker/bin/docker-credential-nothere", "#!/bin/sh\n");
    fs::permissions(folder / "home/.docker/bin/docker-credential-nothere", fs::perms(0755));
    EXPECT_EQ(setup.status().missingCredentialHelper, std::nullopt);

    setup.setUp(false);
    EXPECT_EQ(config(), "{\n\t\"credsStore\": \"nothere\",\n\t\"cliPluginsExtraDirs\": [\n\t\t\"" +
                            setup.homebrewPlugins.string() + "\"\n\t]\n}");
    const std::string once = config();
    setup.setUp(false);
    EXPECT_EQ(config(), once);

    for (const std::string& listed : {setup.homebrewPlugins.string() + "/", (setup.homebrewPlugins / "../cli-plugins").string()}) {
        JSONTree document(JSONTree::Object{{"cliPluginsExtraDirs", JSONTree(JSONTree::Array{JSONTree(listed)})}});
        EXPECT_FALSE(setup.needsHomebrewPlugins(document)) << listed;
    }
    writeText(setup.configFile(), R"({"cliPluginsExtraDirs": "/somewhere"})");
    setup.setUp(false);
    EXPECT_EQ(config(), R"({"cliPluginsExtraDirs": "/somewhere"})");
}

TEST_F(DockerSetupTest, AHeldBuilderLockIsWaitedForTenSeconds) {
    fs::create_directories(setup.buildxFolder());
    int holder = ::open(setup.builderLockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    try {
        setup.setUp(true);
        ADD_FAILURE() << "set up while docker held its builder lock";
    } catch (const DockerSetup::Problem& problem) {
        EXPECT_EQ(problem.kind(), DockerSetup::Problem::Kind::buildxBusy);
        EXPECT_STREQ(problem.what(), "Another docker command is changing docker's builders. Try again when it's done.");
    }
    EXPECT_EQ(waited, std::chrono::seconds(10));
    EXPECT_TRUE(fs::exists(setup.contextFile()));
    EXPECT_FALSE(fs::exists(setup.builderFile()));
    EXPECT_FALSE(fs::exists(setup.configFile()));
    ::close(holder);
    setup.setUp(true);
    EXPECT_TRUE(fs::exists(setup.builderFile()));
}

TEST_F(DockerSetupTest, RemovalWithoutBuilderFolderCreatesNothing) {
    writeText(setup.configFile(), "{}");
    EXPECT_EQ(setup.remove(), "default");
    EXPECT_FALSE(fs::exists(setup.buildxFolder()));
    EXPECT_EQ(config(), "{}");
}

TEST(DockerSetupCommands, ShellWords) {
    EXPECT_EQ(shellQuoted("unix:///home/me/.brisel/docker.sock"), "unix:///home/me/.brisel/docker.sock");
    EXPECT_EQ(shellQuoted(""), "''");
    EXPECT_EQ(shellQuoted("it's here"), "'it'\\''s here'");
    DockerSetup setup;
    setup.socket = "/home/a b/.brisel/docker.sock";
    setup.buildKitSocket = "/home/a b/.brisel/buildkit.sock";
    auto commands = setup.setupCommands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1], "docker context create brisel --docker 'host=unix:///home/a b/.brisel/docker.sock'");
    EXPECT_EQ(commands[2], "docker context use brisel");
    EXPECT_EQ(setup.exportLine(), "export DOCKER_HOST='unix:///home/a b/.brisel/docker.sock' BUILDX_BUILDER=brisel");
}

}  // namespace
}  // namespace brisel
