#include "app/containers/ContainerLaunchAgent.h"
#include "platform/launchagents/tests/FakeSystemctl.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using Status = ContainerLaunchAgent::Status;

class ContainerLaunchAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brisel-agent-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        fake = std::make_unique<launchagents::testing::FakeSystemctl>(folder / "bin");
        agent.service.unitFolder = folder / "units";
        agent.service.systemctl = fake->program();
        agent.isInstalled = [this] { return installed; };
        agent.hasCustomLibraryRoot = [this] { return custom; };
        agent.log = [this](const std::string& line) { lines.push_back(line); };
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
    std::unique_ptr<launchagents::testing::FakeSystemctl> fake;
    ContainerLaunchAgent agent;
    bool installed = true;
    bool custom = false;
    std::vector<std::string> lines;
};

TEST_F(ContainerLaunchAgentTest, RegisterRestartAndUnregister) {
    EXPECT_EQ(agent.status(), Status::notRegistered);
    EXPECT_EQ(agent.registerAgent(), Status::enabled);
    fake->clearCalls();
    EXPECT_EQ(agent.registerAgent(), Status::enabled);  // enabled already: no second registration
    for (const auto& call : fake->calls()) EXPECT_EQ(call.find("enable --now"), std::string::npos) << call;

    EXPECT_EQ(agent.restart(), Status::enabled);
    EXPECT_EQ(fake->calls().back(), "restart com.dravik.Brisel.Containers.service");

    // A restart that fails registers the agent again.
    fake->failRestarts();
    fake->clearCalls();
    EXPECT_EQ(agent.restart(), Status::enabled);
    auto calls = fake->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disable --now com.dravik.Brisel.Containers.service"), calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "enable --now com.dravik.Brisel.Containers.service"), 1);
    EXPECT_EQ(lines.back(), "Containers launch agent: macOS didn't let Brisel run containers in the background (systemctl restart "
                            "exited with 5). Click Try Again. If that doesn't help, check Brisel in System Settings \xE2\x80\xBA General "
                            "\xE2\x80\xBA Login Items., registering it again");

    agent.unregister();
    EXPECT_EQ(agent.status(), Status::notRegistered);
    agent.unregister();  // not registered: no failure
}

TEST_F(ContainerLaunchAgentTest, RefusalsMissingProgramAndTestLibraries) {
    fake->refuse("Failed to enable unit: Unit file com.dravik.Brisel.Containers.service is masked.");
    try {
        agent.registerAgent();
        ADD_FAILURE();
    } catch (const ContainerLaunchAgent::Failure& failure) {
        EXPECT_EQ(failure.kind(), ContainerLaunchAgent::Failure::Kind::refused);
        EXPECT_EQ(failure.reason(), "Failed to enable unit: Unit file com.dravik.Brisel.Containers.service is masked.");
    }
    installed = false;
    EXPECT_EQ(agent.status(), Status::notRegistered);  // the unit file is there, masked
    fs::remove_all(folder / "units");
    EXPECT_EQ(agent.status(), Status::notFound);
    EXPECT_THROW(agent.registerAgent(), ContainerLaunchAgent::Failure);

    custom = true;
    lines.clear();
    fake->clearCalls();
    EXPECT_EQ(agent.registerAgent(), Status::notRegistered);
    EXPECT_EQ(agent.restart(), Status::notRegistered);
    agent.unregister();
    EXPECT_EQ(lines, (std::vector<std::string>{"Containers launch agent: would register (not for a test library)",
                                               "Containers launch agent: would restart (not for a test library)",
                                               "Containers launch agent: would unregister (not for a test library)"}));
    EXPECT_TRUE(fake->calls().empty());
}

}  // namespace
}  // namespace brisel
